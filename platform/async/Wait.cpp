#include "async/Wait.h"

#include "async/Cancelled.h"
#include "async/Clock.h"

#include <QCoreApplication>

#include <atomic>
#include <mutex>

namespace tolvan::async {
namespace detail {

namespace {
std::atomic<int> g_pendingResumes{0};
}

struct WakeState {
    std::mutex mutex;
    bool fired = false;
    WakeReason reason = WakeReason::Signalled;
    std::coroutine_handle<> awaiting;
};

int pendingResumes() {
    return g_pendingResumes.load();
}

namespace {
// Must be called with the state's mutex held, once the state has fired and has an awaiting coroutine.
void postResume(const std::shared_ptr<WakeState> &state) {
    auto *app = QCoreApplication::instance();
    if (!app) return;  // the loop is gone; nothing can resume any more
    ++g_pendingResumes;
    QMetaObject::invokeMethod(
        app,
        [state] {
            --g_pendingResumes;
            state->awaiting.resume();
        },
        Qt::QueuedConnection);
}
}  // namespace

void wake(const std::shared_ptr<WakeState> &state, WakeReason reason) {
    const std::lock_guard lock(state->mutex);
    if (state->fired) return;
    state->fired = true;
    state->reason = reason;
    if (state->awaiting) postResume(state);
}

}  // namespace detail

void Waker::wake(WakeReason reason) const {
    if (m_state) detail::wake(m_state, reason);
}

Wait::Wait(std::stop_token stop) : m_stop(std::move(stop)), m_state(std::make_shared<detail::WakeState>()) {}

Wait::~Wait() {
    release();
}

Wait &Wait::timeout(Clock &clock, std::chrono::nanoseconds after) {
    if (m_clock) m_clock->cancelTimer(m_timer);
    m_clock = &clock;
    auto state = m_state;
    m_timer = clock.startTimer(after, [state] { detail::wake(state, WakeReason::TimedOut); });
    return *this;
}

void Wait::suspend(std::coroutine_handle<> awaiting) {
    // Registering runs StopWake at once when the token has already stopped.
    m_onStop.emplace(m_stop, StopWake{m_state});
    const std::lock_guard lock(m_state->mutex);
    m_state->awaiting = awaiting;
    if (m_state->fired) detail::postResume(m_state);
}

WakeReason Wait::resume() {
    release();
    if (m_state->reason == WakeReason::Stopped) throw Cancelled();
    return m_state->reason;
}

void Wait::release() {
    for (const auto &connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
    if (m_clock) {
        m_clock->cancelTimer(m_timer);
        m_clock = nullptr;
    }
    m_onStop.reset();  // waits for a stop callback running on another thread
}

}  // namespace tolvan::async
