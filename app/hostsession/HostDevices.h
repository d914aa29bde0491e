#pragma once
#include "capture/DisplayInfo.h"
#include "core/ControllerDeviceProfile.h"
#include "core/DisplaySelection.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteDisplay.h"
#include "core/RemoteSystemAction.h"
#include "core/Uuid.h"
#include "hostsession/MessagePath.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stop_token>

namespace tolvan::host {
class HostOperations;
}

namespace tolvan::hostsession {

class HostMessenger;
class ScreenPublication;
class SessionEnd;
struct SessionDevices;
struct SessionPlatform;
struct SessionState;

// What the session hands to the host's devices: the records of the displays, their desktops and
// the display state sent to the controller, and the controller's requests. A request arrives
// here only once it passed the session's admission: it came from the controller of the session
// in progress (its room identity, or the tunnel of a session connected on the tunnel), with
// protocol version 1 and the session's id. Input goes to the session's InputInjector instead, and
// only while event posting is granted and the controller's receipts are fresh. Each request runs
// as a task of its own on the main thread; several may run at once. Main thread only.
class HostDevices {
public:
    virtual ~HostDevices() = default;

    // The dashboard's and the controller's description of one capturable display.
    virtual protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) = 0;
    // Reads the desktops of the session's availableDisplays into availableDesktops and
    // desktopInventoryAvailable; retries on its own when asked and they cannot be read.
    virtual void refreshDesktopInventory(bool retryIfUnavailable) = 0;
    // With a session in progress and a display shared, sends the display catalogue on
    // "display.state" through the session's HostMessenger. Throws when sending fails.
    virtual QCoro::Task<> publishDisplayState(std::stop_token stop) = 0;

    // "system.action": endSession, hostSignedOut, missionControl, refreshConnection.
    virtual QCoro::Task<> systemAction(std::stop_token stop, protocol::RemoteSystemAction action,
                                       MessagePath path) = 0;
    // "display.select": the display the controller wants shared.
    virtual QCoro::Task<> displaySelection(std::stop_token stop, protocol::DisplaySelection selection,
                                           MessagePath path) = 0;
    // "controller.profile" of the room: the controller's family and name for the session.
    virtual QCoro::Task<> controllerProfile(std::stop_token stop, protocol::Uuid sessionID,
                                            protocol::ControllerDeviceProfile profile) = 0;
    // "clipboard.command" of the room; answered with one "clipboard.result" as room data.
    virtual QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) = 0;
};

// What the host's devices work with: the session's state and parts, its platform and devices, and
// what it uses of hosting. All of it belongs to HostSessionHandling and lives as long as it.
struct SessionParts {
    SessionState &state;
    host::HostOperations &host;
    const SessionPlatform &platform;
    SessionDevices &devices;
    HostMessenger &messenger;
    ScreenPublication &screen;
    SessionEnd &end;
};

// Makes the devices of a session; called while the session (and the model) is being made, so it
// keeps the references and calls nothing on them before the model's constructor has returned.
using HostDevicesFactory = std::function<std::unique_ptr<HostDevices>(const SessionParts &parts)>;

}  // namespace tolvan::hostsession
