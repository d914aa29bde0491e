#include "shell/dashboard/HostsRefresh.h"

#include "async/Cancelled.h"
#include "controller/HostRefreshTurn.h"

namespace tolvan::dashboard {

QCoro::Task<> HostsRefresh::refreshHosts(std::stop_token stop, bool force) {
    DashboardSession &session = m_session;
    co_await controller::waitForHostRefreshTurn(stop, session.state());
    co_await session.refreshHosts(force);
}

QCoro::Task<> HostsRefresh::runWhileShown(std::stop_token stop, Operation refreshLocalState) {
    DashboardSession &session = m_session;
    async::Clock &clock = m_clock;
    co_await refreshLocalState(stop);
    while (!stop.stop_requested()) {
        const auto &state = session.state();
        if (state.authenticatedUserID && !state.isRefreshingHosts.value()) {
            session.setRefreshingHosts(true);
            try {
                co_await session.refreshAvailability(*state.authenticatedUserID, false);
            } catch (...) {
                session.setRefreshingHosts(false);
                throw;
            }
            session.setRefreshingHosts(false);
        }
        if (stop.stop_requested()) break;
        try {
            co_await clock.sleepFor(stop, interval);
        } catch (const async::Cancelled &) {
            break;
        }
    }
}

}  // namespace tolvan::dashboard
