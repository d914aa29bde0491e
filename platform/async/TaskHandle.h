#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace tolvan::async {

// A task that a field of its owner holds as its handle (a model's service task, a session poll,
// a connection attempt, ...). Made first and started once after it was stored, so that the body
// may look at the field that holds it. Its token stops on cancel(), with the parent token it was
// made with, and when the last handle goes; a stopped body ends at its next wait. How the body
// ended is kept for whoever waits for it. Main thread only.
class TaskHandle {
public:
    using Body = std::function<QCoro::Task<>(std::stop_token)>;
    // How the body ended: `error` is none after a normal end, otherwise its exception
    // (async::Cancelled included).
    struct Outcome {
        std::exception_ptr error;
    };
    enum class Start {
        now,       // the body runs at once, up to its first wait
        nextTurn,  // the body runs on a later turn of the main loop
    };

    // `parent` stops the body too (none: only cancel() and the handle's end do).
    static std::shared_ptr<TaskHandle> make(std::stop_token parent = {});
    TaskHandle(const TaskHandle &) = delete;
    TaskHandle &operator=(const TaskHandle &) = delete;

    void start(Body body, Start when = Start::now);
    // Asks the body to stop: its token stops, so its waits throw async::Cancelled.
    void cancel() {
        m_cancelled = true;
        m_scope.cancel();
    }
    bool isCancelled() const { return m_cancelled; }
    bool hasEnded() const { return m_outcome.isDone(); }
    // Waits until the body has ended (at once when it never started). Throws async::Cancelled
    // when `stop` stops first.
    QCoro::Task<> finished(std::stop_token stop) const;
    // Waits until the body has ended and tells how. Throws async::Cancelled when `stop` stops first.
    QCoro::Task<Outcome> outcome(std::stop_token stop) const;

private:
    explicit TaskHandle(std::stop_token parent) : m_scope(std::move(parent)) {}

    async::OneShot<Outcome> m_outcome;
    bool m_started = false;
    bool m_cancelled = false;
    async::TaskScope m_scope;  // last: destroyed first, stops the body
};

}  // namespace tolvan::async
