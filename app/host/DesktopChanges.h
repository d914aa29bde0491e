#pragma once
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// Follows changes of the active desktop: the desktop inventory is refreshed and, during a
// session, sent to the controller. Main thread only.
class DesktopChanges {
public:
    // `context` and `session` must outlive this.
    DesktopChanges(HostAppContext &context, HostSession &session);

    // The desktop-change listener: handles one change after the other until the notifications
    // end or `stop` stops.
    QCoro::Task<> listen(std::stop_token stop);
    // With displays listed: refreshes the desktops (retrying on its own while they cannot be
    // read), logs their number and, with a session in progress, sends the display state. Does
    // nothing while no display is listed. Never fails; throws async::Cancelled when `stop` stops.
    QCoro::Task<> handleActiveSpaceChange(std::stop_token stop);

private:
    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host
