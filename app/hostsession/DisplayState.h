#pragma once
#include "capture/DisplayInfo.h"
#include "core/RemoteDisplay.h"
#include "host/HostOperations.h"
#include "hostsession/HostMessenger.h"
#include "hostsession/ScreenPublication.h"
#include "hostsession/SessionPlatform.h"
#include "hostsession/SessionState.h"
#include "hostsession/SpaceCoordinator.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <stop_token>

namespace tolvan::hostsession {

// The displays and desktops that a session offers its controller: their records, the desktop
// inventory with its short retry, the display state sent on "display.state", and the switch of
// the shared display. Main thread only.
class DisplayState {
public:
    // Every reference must outlive this.
    DisplayState(SessionState &state, host::HostOperations &host, const SessionPlatform &platform,
                 SpaceCoordinator &spaces, HostMessenger &messenger, ScreenPublication &screen)
        : m_state(state),
          m_host(host),
          m_platform(platform),
          m_spaces(spaces),
          m_messenger(messenger),
          m_screen(screen) {}

    // The record of one capturable display: its name and scale factor as the screen lists it
    // ("Display " and the id, and 1, when the screen names none), the capture's size, and
    // whether it is the main display.
    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) const;
    // Reads the desktops of availableDisplays. A reading cancels a running retry; without one,
    // and when asked, with displays listed and no retry running, a retry reads again up to five
    // times 0.5 s apart and stops at the first reading that works.
    void refreshDesktopInventory(bool retryIfUnavailable);
    // With a session in progress and a display shared, sends the displays, the desktops and the
    // shared display to the controller. Throws when sending fails.
    QCoro::Task<> publishDisplayState(std::stop_token stop);
    // Shares the display the way the session was connected (as the direct tunnel's screen track
    // for a session on the tunnel, else as the room's screen track, whatever the tunnel), reads the desktops and sends the display state; a display already shared is
    // only re-read and sent. Ignores a display that cannot be captured; a failure keeps the
    // previous display and shows "Could not switch displays. Please try again.". Never fails
    // otherwise; throws async::Cancelled when `stop` stops.
    QCoro::Task<> switchDisplay(std::stop_token stop, std::uint32_t displayID);

private:
    // Reads the desktops into the state once; whether they could be read.
    bool readDesktops();
    void startRetry();

    SessionState &m_state;
    host::HostOperations &m_host;
    const SessionPlatform &m_platform;
    SpaceCoordinator &m_spaces;
    HostMessenger &m_messenger;
    ScreenPublication &m_screen;
};

}  // namespace tolvan::hostsession
