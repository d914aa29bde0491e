#pragma once
#include "core/RemoteClipboardCommand.h"
#include "hostsession/HostDevices.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::hostsession {

// The controller's clipboard commands that the dispatch admitted from the session's room. As
// they press keys on the host, they run only under the admission of remote input (event
// posting granted, a fresh screen receipt); the session's ClipboardCoordinator performs them,
// and the answer goes as room data on "clipboard.result" to the controller alone, and only while
// the session the command came in is still in progress. Main thread only.
class ClipboardCommands {
public:
    // `parts` must outlive this.
    explicit ClipboardCommands(const SessionParts &parts) : m_parts(parts) {}

    // Runs `command` and answers it; a command refused by the admission gets no answer.
    QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command);
    // Sends `result` to the controller of the session in progress, if any; a failure to send is
    // ignored.
    void sendClipboardResult(const protocol::RemoteClipboardResult &result);

private:
    SessionParts m_parts;
};

}  // namespace tolvan::hostsession
