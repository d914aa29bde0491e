#pragma once
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tolvan::async {

class Clock;

enum class WakeReason {
    Signalled,  // a signal given with signal(), or a Waker
    Failed,     // a signal given with failure()
    TimedOut,   // the time-out given with timeout()
    Destroyed,  // an object whose signal is watched was destroyed
    Stopped,    // the stop token stopped; never returned: the wait throws Cancelled instead
};

namespace detail {
struct WakeState;
void wake(const std::shared_ptr<WakeState> &state, WakeReason reason);
// Resumptions posted to the main loop and not yet run; ManualClock drains until none remain.
int pendingResumes();
}  // namespace detail

// Wakes a Wait from anywhere, any thread; only the first wake of a Wait counts.
class Waker {
public:
    Waker() = default;
    void wake(WakeReason reason = WakeReason::Signalled) const;

private:
    friend class Wait;
    explicit Waker(std::shared_ptr<detail::WakeState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::WakeState> m_state;
};

// The one awaiter under every wait of the async kit. It wakes on the first of: a watched
// signal, a failure signal, the time-out, a Waker, the destruction of a watched object, or the
// stop token stopping (from any thread, which throws Cancelled). It always resumes the awaiting
// coroutine on a fresh turn of the main loop, never inside the signal that woke it.
//
//     const auto why = co_await Wait(stop).signal(reply, &QNetworkReply::finished)
//                                         .timeout(clock, 15s);
//
// Connections are made when a method is called and removed on resumption. Main thread only,
// except for Waker::wake and stopping the token.
class Wait {
public:
    explicit Wait(std::stop_token stop);
    ~Wait();
    Wait(const Wait &) = delete;
    Wait &operator=(const Wait &) = delete;

    template <class Sender, class Signal>
    Wait &signal(const Sender *sender, Signal signal) {
        return watch(sender, signal, WakeReason::Signalled);
    }
    template <class Sender, class Signal>
    Wait &failure(const Sender *sender, Signal signal) {
        return watch(sender, signal, WakeReason::Failed);
    }
    Wait &timeout(Clock &clock, std::chrono::nanoseconds after);
    Waker waker() const { return Waker(m_state); }

    // A small awaiter that refers to the Wait, so that the Wait itself is never copied.
    struct Awaiter {
        Wait *wait;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) { wait->suspend(awaiting); }
        WakeReason await_resume() { return wait->resume(); }
    };
    Awaiter operator co_await() & { return {this}; }
    Awaiter operator co_await() && { return {this}; }

private:
    void suspend(std::coroutine_handle<> awaiting);
    WakeReason resume();

    template <class Sender, class Signal>
    Wait &watch(const Sender *sender, Signal signal, WakeReason reason) {
        auto state = m_state;
        m_connections.push_back(QObject::connect(sender, signal, [state, reason] { detail::wake(state, reason); }));
        m_connections.push_back(
            QObject::connect(sender, &QObject::destroyed, [state] { detail::wake(state, WakeReason::Destroyed); }));
        return *this;
    }
    struct StopWake {
        std::shared_ptr<detail::WakeState> state;
        void operator()() const { detail::wake(state, WakeReason::Stopped); }
    };
    void release();

    std::stop_token m_stop;
    std::shared_ptr<detail::WakeState> m_state;
    std::vector<QMetaObject::Connection> m_connections;
    Clock *m_clock = nullptr;
    std::uint64_t m_timer = 0;
    std::optional<std::stop_callback<StopWake>> m_onStop;
};

}  // namespace tolvan::async
