#pragma once
#include "hostsession/HostDevices.h"
#include "hostsession/ScreenPublication.h"
#include "hostsession/SessionState.h"
#include "hostsession/SpaceCoordinator.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::hostsession {

// Follows changes of the desktops and of the monitors they are shown on: a display added or
// removed is followed by the screen's publication, and the desktop inventory is refreshed and,
// during a session, sent to the controller with the displays. Main thread only.
class DesktopChanges {
public:
    // Every reference must outlive this; `devices` and `screen` are only used after construction.
    DesktopChanges(SessionState &state, SpaceCoordinator &spaces, HostDevices &devices, ScreenPublication &screen)
        : m_state(state), m_spaces(spaces), m_devices(devices), m_screen(screen) {}

    // The desktop-change listener: handles one change after the other until the notifications
    // end or `stop` stops. A display change that cannot be followed is logged; the next change
    // lists the displays again.
    QCoro::Task<> listen(std::stop_token stop);
    // With displays listed: refreshes the desktops (retrying on its own while they cannot be
    // read), logs their number and, with a session in progress, sends the display state. Does
    // nothing while no display is listed. Never fails; throws async::Cancelled when `stop` stops.
    QCoro::Task<> handleActiveSpaceChange(std::stop_token stop);

private:
    const SessionState &m_state;
    SpaceCoordinator &m_spaces;
    HostDevices &m_devices;
    ScreenPublication &m_screen;
};

}  // namespace tolvan::hostsession
