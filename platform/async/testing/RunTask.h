#pragma once
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace tolvan::async {

// Runs the main loop until `task` has finished; returns its value or rethrows its exception.
// Unlike QCoro::waitFor it does not hang when the task throws. For tests.
template <class T>
T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto finish = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
            } else {
                result.emplace(co_await task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    const auto running = finish();
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the main loop until `condition` holds, waking for every event. For tests that wait on
// real I/O; the test's own time-out guards against a condition that never comes.
template <class Condition>
void runUntil(Condition condition) {
    while (!condition()) QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
}

// The same, but for at most `limit` of real time: false when the condition did not come, so that
// a test gives up and says what it waited for (ASSERT_TRUE(runUntil(..., 5s)) << "what").
template <class Condition>
[[nodiscard]] bool runUntil(Condition condition, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit, Qt::PreciseTimer);
    QTimer wake;  // ends the wait below at the deadline, when nothing else happens
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!condition()) {
        const auto left = deadline.remainingTimeAsDuration();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        wake.start(std::chrono::ceil<std::chrono::milliseconds>(left));
        QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace tolvan::async
