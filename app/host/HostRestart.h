#pragma once
#include "host/AccountChange.h"
#include "host/Heartbeat.h"
#include "host/HostAppContext.h"
#include "host/HostSession.h"
#include "host/LocalState.h"
#include "host/Pairing.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// The two commands of the dashboard that act on the whole host runtime: "Retry" and "Refresh all
// status". Main thread only.
class HostRestart {
public:
    // Every reference must outlive this; `session` is only used after construction.
    HostRestart(HostAppContext &context, LocalState &localState, AccountChange &accountChange, Heartbeat &heartbeat,
                Pairing &pairing, HostSession &session);

    // For the signed-in user: stops the start-up pipeline and waits for it, retires the session
    // poll, resets the router mappings, stops the direct tunnel, forgets the published endpoint
    // and the service error ("Connecting to Tolvan Remote…") and starts hosting again from the
    // pipeline's first stage. Does nothing while nobody is signed in. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> restartHosting(std::stop_token stop);

    // Re-reads the permissions and keep-awake state and resets the router mappings; then
    // restarts hosting while a service error shows, or sends a heartbeat, refreshes the pair
    // state, the displays and, during a session, the session's screen. A failure shows as
    // "TR-REFRESH-001" with "Could not refresh status: " and its text; an installation that
    // changed meanwhile ends the refresh silently. Never fails; throws async::Cancelled when
    // `stop` stops.
    QCoro::Task<> refreshStatus(std::stop_token stop);

private:
    HostAppContext &m_context;
    LocalState &m_localState;
    AccountChange &m_accountChange;
    Heartbeat &m_heartbeat;
    Pairing &m_pairing;
    HostSession &m_session;
};

}  // namespace tolvan::host
