/*
 * Fetches the host's status and ends a session that the control plane no longer authorises. The
 * session is noted before the request and compared again after the reply, so that a late reply
 * cannot end a newer session.
 */
#include "host/Heartbeat.h"

#include "host/ErrorText.h"

#include <algorithm>

namespace tolvan::host {

Heartbeat::Heartbeat(HostAppContext &context, HostSession &session) : m_context(context), m_session(session) {}

QCoro::Task<bool> Heartbeat::applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                            std::optional<protocol::Uuid> sessionAtRequest) {
    if (!sessionAtRequest) co_return false;
    if (!status.authorizedSessionIds) co_return false;  // no statement about sessions
    const auto &authorized = *status.authorizedSessionIds;
    // An empty list, unlike a missing one, authorises nothing. With A noted at the request and a
    // reply listing only B, A is ended if it is still active; if B has taken over meanwhile,
    // nothing happens.
    if (std::find(authorized.begin(), authorized.end(), *sessionAtRequest) != authorized.end()) co_return false;
    // The reply says nothing about a session that began after the request was sent.
    if (m_session.activeSessionId() != sessionAtRequest) co_return false;
    co_await m_session.endActiveSession(stop, true);
    co_return true;
}

QCoro::Task<protocol::HostStatusResponse> Heartbeat::sendHeartbeat(std::stop_token stop,
                                                                   protocol::ControlPlaneClient controlPlane,
                                                                   account::HostInstallation installation) {
    // Must be read before the request is sent; read afterwards, it could name a session the reply
    // does not know of.
    const auto session = sessionForRequest();
    auto status = co_await controlPlane.hostStatus(stop, installation.hostDeviceId, installation.credential, false);
    throwIfStopped(stop);
    co_await applyHeartbeat(stop, status, session);
    co_return status;
}

}  // namespace tolvan::host
