#pragma once
#include "account/HostInstallation.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostStatusResponse.h"
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>

namespace tolvan::host {

// What the host does with its own control plane's status reply. Main thread only.
class Heartbeat {
public:
    // `context` and `session` must outlive this.
    Heartbeat(HostAppContext &context, HostSession &session);

    // The session in progress when a status request is sent; pass it to applyHeartbeat() with the
    // reply.
    std::optional<protocol::Uuid> sessionForRequest() const { return m_session.activeSessionId(); }
    // Ends the session that was in progress when the request was sent (`sessionAtRequest`) when
    // the reply lists the authorised sessions without it, and it is still the session in
    // progress; the controller is told first. A session claimed while the request was on its way
    // is left alone, and so is every session while the reply lists nothing. Yields whether it
    // ended the session. Never fails.
    QCoro::Task<bool> applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                 std::optional<protocol::Uuid> sessionAtRequest);
    // Asks the control plane for the host's status without claiming a waiting session and
    // applies the reply; yields it. Fails as the status request does.
    QCoro::Task<protocol::HostStatusResponse> sendHeartbeat(std::stop_token stop,
                                                            protocol::ControlPlaneClient controlPlane,
                                                            account::HostInstallation installation);

private:
    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host
