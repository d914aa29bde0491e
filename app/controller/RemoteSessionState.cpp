#include "controller/RemoteSessionState.h"

namespace tolvan::controller {

std::optional<protocol::OnlineHost> RemoteSessionState::selectedHost() const {
    if (!selectedHostID.value()) return std::nullopt;
    for (const auto &host : hostAvailability.value().online) {
        if (host.hostDeviceId == *selectedHostID.value()) return host;
    }
    return std::nullopt;
}

void RemoteSessionState::recordGrantedSession(const protocol::OnlineHost &host,
                                              const protocol::SessionConnection &session,
                                              protocol::ControlPlaneClient grantedBy,
                                              std::optional<std::string> deviceCredential) {
    activeSessionControlPlane = std::move(grantedBy);
    activeSessionCredential = session.sessionCredential ? session.sessionCredential : std::move(deviceCredential);
    activeSessionId = session.sessionId;
    activeSessionHostIdentity = hostIdentity(host.hostDeviceId);
}

std::string RemoteSessionState::hostIdentity(const protocol::Uuid &hostDeviceId) {
    return "host-" + hostDeviceId.toLowerString();
}

}  // namespace tolvan::controller
