#pragma once
#include "account/HostInstallation.h"
#include "capture/DisplayInfo.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/RemoteDisplay.h"
#include "core/Uuid.h"
#include "host/HostRoomEvents.h"
#include "host/HostTunnel.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::host {

// The host's session handling as the rest of the host runtime calls it: the session poll, the
// displays and desktops offered to a controller, the end of the session in progress, the
// screen-receipt watchdog, the hooks of the direct tunnel and the events of the media room. The
// composition root makes it through HostAppSeams. Main thread only.
class HostSession : public HostRoomEvents {
public:
    // What one poll loop runs for: it ends once the signed-in user is no longer `userID` or the
    // model's poll generation is no longer `generation`.
    struct PollRun {
        std::string userID;
        account::HostInstallation installation;
        protocol::ControlPlaneClient controlPlane;
        protocol::Uuid generation;
    };

    // The session poll loop: asks the local control plane for the host's status with the claim of
    // a pending session, four times a second, and claims and connects a pending session. A failed
    // session does not end it. Returns when the run is over or `stop` stops.
    virtual QCoro::Task<> pollSessions(std::stop_token stop, PollRun run) = 0;
    // The description of one capturable display that the dashboard and the controller see.
    virtual protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) = 0;
    // Reads the desktops of the listed displays into the model; when they cannot be read and
    // `retryIfUnavailable` is set, retries on its own later. Never fails.
    virtual void refreshDesktopInventory(bool retryIfUnavailable) = 0;
    // With a session in progress, sends the display and desktop catalogue to its controller.
    // Throws when sending fails.
    virtual QCoro::Task<> publishDisplayState(std::stop_token stop) = 0;
    // Watches the screen receipts of the session from now on, in place of any earlier watch.
    virtual void startScreenReceiptWatchdog(const protocol::Uuid &sessionID) = 0;
    // Takes down the session in progress (with `notifyController`, after telling its controller)
    // and leaves the host waiting for the next one. Never fails.
    virtual QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) = 0;

    // The hooks that the host-role direct tunnel is given before it listens: its messages, and
    // the preparation it awaits before it answers an offer.
    virtual HostTunnel::MessageHandler directTunnelMessageHandler() = 0;
    virtual HostTunnel::ConnectionPreparation directPeerConnectionPreparation() = 0;
    // What the host tunnel calls when its screen capture stopped on its own.
    virtual HostTunnel::ScreenStopHandler directScreenStopHandler() { return {}; }
};

}  // namespace tolvan::host
