#pragma once
#include "host/HostOperations.h"
#include "hostsession/DisplayState.h"
#include "hostsession/HostDevices.h"
#include "workspace/Workspace.h"

#include <functional>

namespace tolvan::hostsession {

// The host's devices as a session uses them: the displays and desktops (DisplayState), the
// controller's system actions, display selections and profile. Clipboard commands go to the
// handler given for them. Main thread only.
class HostDeviceHandling final : public HostDevices {
public:
    using ClipboardHandler = std::function<QCoro::Task<>(std::stop_token, protocol::RemoteClipboardCommand)>;

    // `parts` and `workspace` must outlive this; without `clipboard`, clipboard commands are dropped.
    HostDeviceHandling(const SessionParts &parts, workspace::Workspace &workspace, ClipboardHandler clipboard = {});

    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) override {
        return m_displays.remoteDisplay(display);
    }
    void refreshDesktopInventory(bool retryIfUnavailable) override {
        m_displays.refreshDesktopInventory(retryIfUnavailable);
    }
    QCoro::Task<> publishDisplayState(std::stop_token stop) override {
        return m_displays.publishDisplayState(std::move(stop));
    }

    // endSession ends the session and tells the controller; hostSignedOut changes nothing;
    // missionControl opens the window manager's overview; refreshConnection shares the screen
    // anew, in the room or over the tunnel by the message's path, and tells how that went in
    // the status.
    QCoro::Task<> systemAction(std::stop_token stop, protocol::RemoteSystemAction action, MessagePath path) override;
    QCoro::Task<> displaySelection(std::stop_token stop, protocol::DisplaySelection selection,
                                   MessagePath path) override;
    // The connected controller takes the profile's family and, unless blank, its trimmed name,
    // in the dashboard's list and in the session log; then the connection is recorded as verified.
    QCoro::Task<> controllerProfile(std::stop_token stop, protocol::Uuid sessionID,
                                    protocol::ControllerDeviceProfile profile) override;
    QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) override;

    DisplayState &displays() { return m_displays; }

private:
    // With event posting granted, a shared display listed with a size and a window manager that
    // offers an overview: lets go of held input, puts the pointer one point below the middle of
    // the display's top edge and asks for the overview. Without an overview, only logs that.
    QCoro::Task<> openOverview(std::stop_token stop);
    QCoro::Task<> refreshConnection(std::stop_token stop, MessagePath path);

    SessionParts m_parts;
    workspace::Workspace &m_workspace;
    ClipboardHandler m_clipboard;
    DisplayState m_displays;
};

}  // namespace tolvan::hostsession
