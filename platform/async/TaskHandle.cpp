#include "async/TaskHandle.h"

#include "async/Wait.h"

namespace tolvan::async {
namespace {

// Resumes on the next turn of the main loop, whatever stops meanwhile.
QCoro::Task<> nextTurn() {
    Wait turn{std::stop_token()};
    turn.waker().wake();
    co_await turn;
}

}  // namespace

std::shared_ptr<TaskHandle> TaskHandle::make(std::stop_token parent) {
    return std::shared_ptr<TaskHandle>(new TaskHandle(std::move(parent)));
}

void TaskHandle::start(Body body, Start when) {
    Q_ASSERT(!m_started);
    m_started = true;
    m_scope.spawn([outcome = m_outcome, body = std::move(body), when](std::stop_token stop) -> QCoro::Task<> {
        std::exception_ptr error;
        try {
            if (when == Start::nextTurn) co_await nextTurn();
            co_await body(std::move(stop));
        } catch (...) {  // kept for whoever waits for the outcome
            error = std::current_exception();
        }
        outcome.complete(Outcome{error});
    });
}

QCoro::Task<> TaskHandle::finished(std::stop_token stop) const {
    if (!m_started) co_return;
    const auto outcome = m_outcome;  // the handle may go while this waits
    co_await outcome.wait(std::move(stop));
}

QCoro::Task<TaskHandle::Outcome> TaskHandle::outcome(std::stop_token stop) const {
    const auto outcome = m_outcome;
    co_return co_await outcome.wait(std::move(stop));
}

}  // namespace tolvan::async
