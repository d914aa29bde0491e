#pragma once
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tolvan::async {

// How long a test waits in real time for a task or a condition unless it says otherwise. A
// fault that stops a task or an event must fail the test within seconds, naming the wait,
// rather than hang it until the test runner's time-out.
inline constexpr std::chrono::milliseconds kTestWaitLimit{10'000};

// Thrown by the waits below when what they wait for has not come within their limit; its text
// names the place of the wait. A test fails with it as with any uncaught exception, and its
// fixture's children end as usual.
class WaitGaveUp : public std::runtime_error {
public:
    WaitGaveUp(const std::source_location &where, std::chrono::milliseconds limit, const char *what)
        : std::runtime_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": gave up after " +
                             std::to_string(limit.count()) + " ms: " + what) {}
};

// Runs the main loop until `task` has finished; returns its value or rethrows its exception.
// Unlike QCoro::waitFor it does not hang when the task throws. When the task has not finished
// within `limit`, throws WaitGaveUp naming this call; the task stays suspended where it was (its
// state is its own, so a late resumption touches nothing of this call). For tests and benchmarks.
template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kTestWaitLimit,
          std::source_location where = std::source_location::current()) {
    struct State {
        QEventLoop loop;
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    };
    auto finish = [](std::shared_ptr<State> state, QCoro::Task<T> awaited) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await awaited;
            } else {
                state->result.emplace(co_await awaited);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        state->loop.quit();
    };
    const auto state = std::make_shared<State>();
    const auto running = finish(state, std::move(task));
    if (!state->done) {
        QTimer limitTimer;
        limitTimer.setSingleShot(true);
        QObject::connect(&limitTimer, &QTimer::timeout, &state->loop, &QEventLoop::quit);
        limitTimer.start(limit);
        state->loop.exec();
        if (!state->done) throw WaitGaveUp(where, limit, "the task awaited here did not finish");
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

// Runs the main loop until `condition` holds or `limit` has passed; whether it held. It looks
// again at least every 10 ms, so a condition that another thread or another X client makes true is
// seen without an event of its own. For tests that go on when the wait fails.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    if (condition()) return true;
    QTimer wake;
    wake.start(10);
    const QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the main loop until `condition` holds. For tests that wait on real I/O. When it does not
// hold within `limit`, throws WaitGaveUp naming this call.
template <class Condition>
void runUntil(Condition condition, std::chrono::milliseconds limit = kTestWaitLimit,
              std::source_location where = std::source_location::current()) {
    if (!eventually(std::move(condition), limit))
        throw WaitGaveUp(where, limit, "the condition awaited here did not come true");
}

}  // namespace tolvan::async
