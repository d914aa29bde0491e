/*
 * Plays desktop changes through a counter and at most one stored waker, both in shared state. A
 * change or the end updates that state first and then wakes the waiter, which checks it again.
 */
#include "host/testing/FakeSpaceCoordinator.h"

#include "async/Cancelled.h"

namespace tolvan::host {

void FakeSpaceCoordinator::State::wakeWaiter() {
    // The waker is taken out before it is used, so isListening() is already false when the waiter
    // resumes.
    if (const auto next = std::exchange(waiter, std::nullopt)) next->wake();
}

void FakeSpaceCoordinator::changeActiveSpace() {
    ++m_state->pending;
    m_state->wakeWaiter();
}

void FakeSpaceCoordinator::end() {
    m_state->ended = true;
    m_state->wakeWaiter();
}

std::optional<std::vector<protocol::RemoteDesktop>> FakeSpaceCoordinator::desktops(
    const std::vector<protocol::RemoteDisplay> &displays) {
    ++readings;
    lastDisplays = displays;
    if (scripted.empty()) return reading;
    auto next = std::move(scripted.front());
    scripted.pop_front();
    return next;
}

QCoro::Task<bool> FakeSpaceCoordinator::nextActiveSpaceChange(std::stop_token stop) {
    // This copy keeps the state alive if the fake goes during the wait.
    const auto state = m_state;
    while (state->pending == 0 && !state->ended) {
        async::Wait next(stop);
        state->waiter = next.waker();
        try {
            co_await next;
        } catch (const async::Cancelled &) {
            state->waiter.reset();
            throw;
        }
    }
    // Pending changes go before the end: with two pending and the end set, the calls give true,
    // true, false.
    if (state->pending == 0) co_return false;
    --state->pending;
    co_return true;
}

}  // namespace tolvan::host
