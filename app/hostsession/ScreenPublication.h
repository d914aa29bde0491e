#pragma once
#include "host/HostOperations.h"
#include "hostsession/HostDevices.h"
#include "hostsession/ScreenReceipts.h"
#include "hostsession/SessionPlatform.h"
#include "hostsession/SessionState.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <stop_token>

namespace tolvan::hostsession {

// The host's displays as a session offers them, and the publication of one of them as the
// session's screen track in the media room. Main thread only.
class ScreenPublication {
public:
    // Every reference must outlive this; `devices` and `receipts` are only used after construction.
    ScreenPublication(SessionState &state, host::HostOperations &host, const SessionPlatform &platform,
                      HostDevices &devices, ScreenReceipts &receipts);

    // Lists the platform's capturable displays into displayIDs and availableDisplays (main
    // display first, then by name), refreshes the desktops and yields the display to share: the
    // active one while it can still be captured, else the main one. With no display it throws
    // ScreenPublicationError (noDisplay) and changes nothing; the listing's error passes on.
    QCoro::Task<std::uint32_t> refreshDisplayInventory(std::stop_token stop);

    // Publishes the display as the screen track of the session's room in place of the earlier
    // one: the new track is live before the old one is unpublished and its capturer stopped. The
    // controller (when the session names its device) must then confirm the new track with
    // receipts, watched from now on; then the display state is sent. Does nothing for a display
    // that is not listed. Throws the capture's, the room's or the display state's error, and
    // ScreenPublicationError (superseded) when the room or the session changed meanwhile; the
    // new capturer is then stopped and no new track stays published (except when only the
    // display state failed).
    QCoro::Task<> publishScreen(std::stop_token stop, std::uint32_t displayID);

    // Lists the displays and, with a session in progress, shares the display to share anew the
    // way the session was connected: a track in the room, or the tunnel's screen for a session on
    // the direct tunnel (the shared display is then the one the tunnel shows, unless another
    // session began meanwhile). Throws what the listing or the sharing throws.
    QCoro::Task<> refreshScreen(std::stop_token stop);

    // Follows a change of the screen's monitors: once displays were listed and the screen now
    // lists others (one added or removed), they are listed anew and, with a session in progress
    // whose shared display is gone, the display to share is shared the way the session was
    // connected, so that the picture goes on within the second instead of freezing until the
    // receipts run out. Sends no display state of its own beyond the publication's. Does nothing
    // while the listing is the same. Throws what the listing or the sharing throws.
    QCoro::Task<> followDisplayChange(std::stop_token stop);

private:
    // Takes the listing into the state; the display to share (as refreshDisplayInventory).
    std::uint32_t takeInventory(const std::vector<capture::DisplayInfo> &displays);
    // Shares the display the way the session in progress was connected (as refreshScreen).
    QCoro::Task<> share(std::stop_token stop, std::uint32_t displayID);

    SessionState &m_state;
    host::HostOperations &m_host;
    const SessionPlatform &m_platform;
    HostDevices &m_devices;
    ScreenReceipts &m_receipts;
};

}  // namespace tolvan::hostsession
