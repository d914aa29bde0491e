#include "async/AsyncMutex.h"

#include "async/Cancelled.h"

#include <algorithm>

namespace tolvan::async {

AsyncMutex::Lock &AsyncMutex::Lock::operator=(Lock &&other) noexcept {
    if (this != &other) {
        unlock();
        m_mutex = std::exchange(other.m_mutex, nullptr);
    }
    return *this;
}

void AsyncMutex::Lock::unlock() {
    if (m_mutex) std::exchange(m_mutex, nullptr)->release();
}

QCoro::Task<AsyncMutex::Lock> AsyncMutex::lock(std::stop_token stop) {
    if (stop.stop_requested()) throw Cancelled();
    if (!m_locked) {
        m_locked = true;
        co_return Lock(this);
    }
    auto waiter = std::make_shared<Waiter>();
    Wait turn(stop);
    waiter->waker = turn.waker();
    m_waiters.push_back(waiter);
    try {
        co_await turn;
    } catch (const Cancelled &) {
        if (waiter->granted) {
            release();  // the turn came with the stop: hand it on
        } else {
            m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), waiter));
        }
        throw;
    }
    co_return Lock(this);
}

// Hands the lock to the longest waiter, or frees it. The mutex stays locked across a hand-over
// so that no newcomer overtakes the queue.
void AsyncMutex::release() {
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    next->granted = true;
    next->waker.wake();
}

}  // namespace tolvan::async
