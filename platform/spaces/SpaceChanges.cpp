/*
 * Passes changes to a waiting coroutine through a count guarded by a mutex. Telling raises the
 * count and wakes the stored waker; the woken coroutine loops, takes one from the count and yields
 * true. Because the count is checked before the end flag, changes told before the end are still
 * delivered.
 */
#include "spaces/SpaceChanges.h"

#include "async/Cancelled.h"

#include <utility>

namespace tolvan::spaces {

void SpaceChanges::State::wakeLocked() {
    if (const auto next = std::exchange(waiter, std::nullopt)) next->wake();
}

void SpaceChanges::tell() const {
    const std::lock_guard lock(m_state->mutex);
    ++m_state->pending;
    m_state->wakeLocked();
}

void SpaceChanges::end() const {
    const std::lock_guard lock(m_state->mutex);
    m_state->ended = true;
    m_state->wakeLocked();
}

bool SpaceChanges::isWaiting() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->waiter.has_value();
}

QCoro::Task<bool> SpaceChanges::next(std::stop_token stop) const { return waitForNext(m_state, std::move(stop)); }

QCoro::Task<bool> SpaceChanges::waitForNext(std::shared_ptr<State> state, std::stop_token stop) {
    for (;;) {
        async::Wait change(stop);
        {
            const std::lock_guard lock(state->mutex);
            if (state->pending > 0) {
                --state->pending;
                co_return true;
            }
            if (state->ended) co_return false;
            // Stored under the same lock as the checks above, so a tell() cannot fall between them
            // and find no waiter to wake.
            state->waiter = change.waker();
        }
        try {
            co_await change;
        } catch (const async::Cancelled &) {
            const std::lock_guard lock(state->mutex);
            state->waiter.reset();
            throw;
        }
    }
}

}  // namespace tolvan::spaces
