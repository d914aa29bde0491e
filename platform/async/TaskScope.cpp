#include "async/TaskScope.h"

#include "async/Wait.h"

#include <mutex>
#include <vector>

namespace tolvan::async {
namespace detail {

struct ScopeState {
    mutable std::mutex mutex;  // the parent's stop callback may run on another thread
    std::stop_source source;
    bool stoppedForGood = false;
    std::size_t running = 0;
    std::exception_ptr firstError;
    std::vector<Waker> idleWaiters;

    void stop(bool forGood) {
        const std::lock_guard lock(mutex);
        source.request_stop();
        stoppedForGood = stoppedForGood || forGood;
        if (!stoppedForGood) source = std::stop_source();
    }
};

std::stop_token scopeToken(const std::shared_ptr<ScopeState> &state) {
    const std::lock_guard lock(state->mutex);
    return state->source.get_token();
}

void childStarted(const std::shared_ptr<ScopeState> &state) {
    const std::lock_guard lock(state->mutex);
    ++state->running;
}

void childFinished(const std::shared_ptr<ScopeState> &state, std::exception_ptr error) {
    std::vector<Waker> waiters;
    {
        const std::lock_guard lock(state->mutex);
        --state->running;
        if (error && !state->firstError) state->firstError = error;
        if (state->running == 0) waiters.swap(state->idleWaiters);
    }
    for (const auto &w : waiters) w.wake();
}

}  // namespace detail

void TaskScope::StopForGood::operator()() const {
    state->stop(true);
}

TaskScope::TaskScope() : m_state(std::make_shared<detail::ScopeState>()) {}

TaskScope::TaskScope(std::stop_token parent) : TaskScope() {
    m_onParentStop.emplace(parent, StopForGood{m_state});
}

TaskScope::~TaskScope() {
    m_onParentStop.reset();
    m_state->stop(true);
}

void TaskScope::cancel() {
    m_state->stop(false);
}

std::size_t TaskScope::running() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

QCoro::Task<> TaskScope::join(std::stop_token stop) {
    const auto state = m_state;  // join may outlive the scope object
    for (;;) {
        Wait idle(stop);
        {
            const std::lock_guard lock(state->mutex);
            if (state->running == 0) break;
            state->idleWaiters.push_back(idle.waker());
        }
        co_await idle;
    }
    std::exception_ptr error;
    {
        const std::lock_guard lock(state->mutex);
        error = std::exchange(state->firstError, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tolvan::async
