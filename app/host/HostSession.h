#pragma once
#include "account/HostInstallation.h"
#include "async/TaskHandle.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/RemoteSystemAction.h"
#include "core/Uuid.h"
#include "host/ConnectedHostDevice.h"
#include "host/HostRoomEvents.h"
#include "host/HostTunnel.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::host {

// The host's session handling as the rest of the host runtime sees it, and its only way in: the
// session poll of a hosting run, what the host reads of the session in progress, the displays,
// the end of a session, the notices to its controller, the hooks of the direct tunnel and the
// events of the media room. The session owns its state and its devices; the composition root
// makes it through HostAppSeams. Main thread only.
class HostSession : public HostRoomEvents {
public:
    // What one poll loop runs for: it ends once hosting no longer runs for `userID` with this
    // installation.
    struct PollRun {
        std::string userID;
        account::HostInstallation installation;
        protocol::ControlPlaneClient controlPlane;
    };

    // Starts what runs from the model's start on: the desktop-change listener; held input from an
    // earlier run is let go. Called once, when the model's constructor is through.
    virtual void start() = 0;

    // Starts the session poll loop of a hosting run unless one runs: it asks the local control
    // plane for the host's status with the claim of a pending session, four times a second, and
    // claims and connects a pending session. A failed session does not end it.
    virtual void startPolling(PollRun run) = 0;
    // Stops the session poll, if one runs, without waiting; yields its task (none without one),
    // whose end a caller may await.
    virtual std::shared_ptr<async::TaskHandle> stopPolling() = 0;
    virtual bool isPolling() const = 0;

    // The session in progress: its id, its controller as the dashboard lists it, and whether
    // that controller confirmed the screen with a receipt.
    virtual std::optional<protocol::Uuid> activeSessionId() const = 0;
    virtual const std::vector<ConnectedHostDevice> &connectedDevices() const = 0;
    virtual bool controllerReceivesScreen() const = 0;

    // Whether the capturable displays were listed.
    virtual bool hasDisplayInventory() const = 0;
    // Lists the capturable displays (main display first, then by name) and their desktops, and
    // yields the display to share: the active one while it can still be captured, else the main
    // one. Throws the screen's error, or ScreenPublicationError (noDisplay) with no display.
    virtual QCoro::Task<std::uint32_t> refreshDisplayInventory(std::stop_token stop) = 0;
    // Lists the displays and, with a session in progress, shares the screen anew the way the
    // session was connected. Throws what the listing or the sharing throws.
    virtual QCoro::Task<> refreshScreen(std::stop_token stop) = 0;

    // Takes down the session in progress (with `notifyController`, after telling its controller)
    // and leaves the host waiting for the next one. Never fails.
    virtual QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) = 0;
    // Tells the controller of the session in progress a system action; a failure to send it is
    // ignored.
    virtual void notifyController(protocol::RemoteSystemAction action) = 0;

    // The hooks that the host-role direct tunnel is given before it listens: its messages, and
    // the preparation it awaits before it answers an offer.
    virtual HostTunnel::MessageHandler directTunnelMessageHandler() = 0;
    virtual HostTunnel::ConnectionPreparation directPeerConnectionPreparation() = 0;
    // What the host tunnel calls when its screen capture stopped on its own.
    virtual HostTunnel::ScreenStopHandler directScreenStopHandler() { return {}; }
};

}  // namespace tolvan::host
