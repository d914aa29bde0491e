#include "controller/SessionTask.h"

#include "async/Wait.h"

namespace tolvan::controller {

namespace {
// Resumes on the next turn of the main loop.
QCoro::Task<> nextTurn() {
    async::Wait turn{std::stop_token()};
    turn.waker().wake();
    co_await turn;
}
}  // namespace

std::shared_ptr<SessionTask> SessionTask::start(const ModelLifetime &lifetime, Body body) {
    std::shared_ptr<SessionTask> task(new SessionTask);
    task->m_scope.spawn([outcome = task->m_outcome, alive = lifetime.watch(), body = std::move(body)](
                            std::stop_token stop) { return run(outcome, alive, body, std::move(stop)); });
    return task;
}

QCoro::Task<> SessionTask::run(async::OneShot<Outcome> outcome, ModelLifetime::Watch alive, Body body,
                               std::stop_token stop) {
    std::exception_ptr ended;
    try {
        co_await nextTurn();
        alive.check();
        co_await body(stop);
    } catch (const std::exception &) {  // handed on to whoever waits for the outcome
        ended = std::current_exception();
    }
    outcome.complete(Outcome{ended});
}

QCoro::Task<SessionTask::Outcome> SessionTask::outcome(std::stop_token stop) const {
    const auto outcome = m_outcome;  // the handle may go while this waits
    co_return co_await outcome.wait(std::move(stop));
}

}  // namespace tolvan::controller
