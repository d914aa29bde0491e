#pragma once
#include "async/Clock.h"
#include "shell/dashboard/DashboardSession.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <stop_token>

namespace tolvan::dashboard {

// The dashboard's refreshes of the account's Macs. The controller session's isRefreshingHosts is
// shared with the host picker: at most one availability refresh runs at a time, and a session
// that finds the flag set drops a host refresh. The 5 s loop skips its pass then; a refresh the
// user asked for waits until the flag clears and runs then, so it is never lost. Main thread only.
class HostsRefresh {
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    static constexpr std::chrono::seconds interval{5};

    // `session` and `clock` must outlive this and every task it returns.
    HostsRefresh(DashboardSession &session, async::Clock &clock) : m_session(session), m_clock(clock) {}

    // Refreshes the host lists once no other refresh holds the session's flag.
    QCoro::Task<> refreshHosts(std::stop_token stop, bool force);
    // While the dashboard is on screen: the host's local state once, then an availability refresh
    // at once and 5 s after each pass ends, skipped while nobody is signed in on the controller
    // side or another refresher holds the flag. Ends when `stop` stops.
    QCoro::Task<> runWhileShown(std::stop_token stop, Operation refreshLocalState);

private:
    DashboardSession &m_session;
    async::Clock &m_clock;
};

}  // namespace tolvan::dashboard
