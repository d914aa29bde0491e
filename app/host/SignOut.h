#pragma once
#include "account/HostInstallation.h"
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// Ends hosting for the signed-in account: the background work stops, a connected controller is
// told and the session ends, the local control plane forgets the host's presence, and the
// account's state goes. Main thread only.
class SignOut {
public:
    // `context` and `session` must outlive this; `session` is only used after construction.
    SignOut(HostAppContext &context, HostSession &session);

    // Cancels the service task, the session poll, the transfer clean-up and the history import
    // and waits for the first two to end; tells the controller of a session "hostSignedOut" and
    // ends the session (which tells it "endSession"), both before the direct tunnel stops, so
    // that a controller on the tunnel hears them too; stops the tunnel; clears the presence;
    // then forgets the account ("Sign in to make this Mac available."). The router mappings, the
    // agent, the displays, the room and the message counter stay. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> signOut(std::stop_token stop);

    // Tells the local control plane that this host signed out, so that it is no longer listed as
    // online. A failure is logged. Never fails; throws async::Cancelled when `stop` stops.
    QCoro::Task<> clearLocalPresence(std::stop_token stop, account::HostInstallation installation);

private:
    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host
