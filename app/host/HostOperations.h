#pragma once
#include "account/HostInstallation.h"
#include "core/HostConnectionState.h"
#include "core/HostReadiness.h"
#include "core/HostStatusResponse.h"
#include "core/Uuid.h"
#include "host/HostRoom.h"
#include "host/HostTunnel.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::host {

// What the session handling uses of hosting: the hosting run it belongs to (the model's
// lifetime, the installation, the permissions, the media room and the direct tunnel), the
// dashboard's status line and connection state, and the host's own operations that a session
// sets off. HostAppModel is the only implementation and hands it to the session it makes;
// nothing else reaches it. Main thread only.
class HostOperations {
public:
    // Stops when the model goes; the session's tasks run under it.
    virtual std::stop_token lifetime() const = 0;
    // The media room of the session in progress.
    virtual HostRoom &mediaRoom() = 0;
    // The host-role direct tunnel, while direct availability is advertised.
    virtual std::shared_ptr<HostTunnel> directPeerTunnel() const = 0;
    virtual std::optional<account::HostInstallation> installation() const = 0;
    // Whether hosting still runs for `userID` with the installation of `hostDeviceId`.
    virtual bool isHostingFor(const std::string &userID, const protocol::Uuid &hostDeviceId) const = 0;
    virtual protocol::PermissionState eventPostingPermission() const = 0;
    // Screen capture as the last reading of the local state found it.
    virtual protocol::PermissionState screenCapturePermission() const = 0;
    virtual protocol::HostConnectionState connectionState() const = 0;

    // The dashboard's connection state and status line.
    virtual void showConnection(protocol::HostConnectionState state) = 0;
    virtual void showStatus(QString message) = 0;
    // Clears the error banner: no error, no code, no message.
    virtual void clearServiceError() = 0;
    virtual QCoro::Task<> refreshLocalState(std::stop_token stop) = 0;
    virtual QCoro::Task<bool> applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                             std::optional<protocol::Uuid> sessionAtRequest) = 0;
    // Records the session in progress at the account service once its controller confirmed the
    // screen. Never fails; throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<> recordVerifiedControllerSession(std::stop_token stop) = 0;
    // Resets the router mappings and forgets the published endpoint, so that the next pass of the
    // start-up pipeline sets the public route up afresh. Throws async::Cancelled.
    virtual QCoro::Task<> resetPublicRoute(std::stop_token stop) = 0;

protected:
    ~HostOperations() = default;
};

}  // namespace tolvan::host
