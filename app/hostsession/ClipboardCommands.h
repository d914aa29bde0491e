#pragma once
#include "core/RemoteClipboardCommand.h"
#include "hostsession/HostDevices.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::hostsession {

// The controller's clipboard commands that the dispatch admitted from the session's room. They
// run whether or not remote input is admitted (event posting, screen receipts): the session's
// ClipboardCoordinator performs them, a paste that cannot press its key says so in its answer,
// and the answer goes as room data on "clipboard.result" to the controller alone, and only while
// the session the command came in is still in progress. Main thread only.
class ClipboardCommands {
public:
    // `parts` must outlive this.
    explicit ClipboardCommands(const SessionParts &parts) : m_parts(parts) {}

    // Runs `command` and answers it.
    QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command);
    // Sends `result` to the controller of the session in progress, if any; a failure to send is
    // ignored.
    void sendClipboardResult(const protocol::RemoteClipboardResult &result);

private:
    SessionParts m_parts;
};

}  // namespace tolvan::hostsession
