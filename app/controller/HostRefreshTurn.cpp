#include "controller/HostRefreshTurn.h"

#include "async/Wait.h"

namespace tolvan::controller {

QCoro::Task<> waitForHostRefreshTurn(std::stop_token stop, const RemoteSessionState &state) {
    while (state.isRefreshingHosts.value()) {
        async::Wait wait(stop);
        const auto waker = wait.waker();
        // Told before the value changes; the wait resumes on a later turn, once it is stored.
        const auto cleared = state.isRefreshingHosts.observe([waker](bool refreshing) {
            if (!refreshing) waker.wake();
        });
        co_await wait;
    }
}

}  // namespace tolvan::controller
