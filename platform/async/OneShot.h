#pragma once
#include "async/Wait.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace tolvan::async {

// A result that a callback delivers once, from any thread: the first complete() or fail()
// counts, later ones return false and change nothing. Copies share the one result. wait()
// suspends until the result is there (main thread) and yields a copy of it or rethrows.
template <class T>
class OneShot {
public:
    OneShot() : m_state(std::make_shared<State>()) {}

    bool complete(T value) const {
        return settle([&](State &s) { s.value.emplace(std::move(value)); });
    }
    bool fail(std::exception_ptr error) const {
        return settle([&](State &s) { s.error = std::move(error); });
    }
    bool isDone() const {
        const std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    QCoro::Task<T> wait(std::stop_token stop) const {
        const auto state = m_state;
        for (;;) {
            Wait done(stop);
            {
                const std::lock_guard lock(state->mutex);
                if (state->done) break;
                state->waiters.push_back(done.waker());
            }
            co_await done;
        }
        const std::lock_guard lock(state->mutex);
        if (state->error) std::rethrow_exception(state->error);
        co_return T(*state->value);  // a copy: QCoro moves from an lvalue given to co_return
    }

private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<Waker> waiters;
    };
    template <class Set>
    bool settle(Set &&set) const {
        std::vector<Waker> waiters;
        {
            const std::lock_guard lock(m_state->mutex);
            if (m_state->done) return false;
            set(*m_state);
            m_state->done = true;
            waiters.swap(m_state->waiters);
        }
        for (const auto &w : waiters) w.wake();
        return true;
    }
    std::shared_ptr<State> m_state;
};

}  // namespace tolvan::async
