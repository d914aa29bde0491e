#pragma once
#include "async/Wait.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <memory>
#include <stop_token>

namespace tolvan::async {

// A mutex for coroutines on the main loop: lock() suspends until every earlier caller has had
// its turn (first in, first out). A waiter whose token stops leaves the queue with Cancelled.
// The mutex must outlive its locks. Main thread only.
class AsyncMutex {
public:
    class Lock {
    public:
        Lock(Lock &&other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Lock &operator=(Lock &&other) noexcept;
        ~Lock() { unlock(); }
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex *mutex) : m_mutex(mutex) {}
        AsyncMutex *m_mutex;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;

    QCoro::Task<Lock> lock(std::stop_token stop);
    bool isLocked() const { return m_locked; }

private:
    struct Waiter {
        Waker waker;
        bool granted = false;
    };
    void release();
    std::deque<std::shared_ptr<Waiter>> m_waiters;
    bool m_locked = false;
};

}  // namespace tolvan::async
