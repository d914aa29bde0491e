#pragma once
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <stop_token>

namespace tolvan::host {

// The host's displays as a session offers them, and the publication of one of them as the
// session's screen track in the media room. Main thread only.
class ScreenPublication {
public:
    // `context` and `session` must outlive this.
    ScreenPublication(HostAppContext &context, HostSession &session);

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

private:
    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host
