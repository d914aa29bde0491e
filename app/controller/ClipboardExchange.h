#pragma once
#include "async/TaskScope.h"
#include "controller/SessionContext.h"
#include "controller/SessionMessenger.h"
#include "core/RemoteClipboardCommand.h"

#include <QString>

#include <chrono>
#include <cstddef>

namespace tolvan::controller {

// The controller's side of the clipboard: paste of the local clipboard's text on the host, copy
// of the host's, the notice the viewer shows, the 3 s wait for the host's answer and the 2 s a
// notice of the outcome stays. Main thread only.
class ClipboardExchange {
public:
    static constexpr std::size_t kMaxTextBytes = 16384;  // UTF-8 bytes of text in one message
    static constexpr std::chrono::seconds kReplyTimeout{3};
    static constexpr std::chrono::seconds kNoticeDuration{2};

    ClipboardExchange(SessionContext &context, SessionMessenger &messenger)
        : m_context(context), m_messenger(messenger) {}

    // Pastes the local clipboard's text on the host.
    void pasteLocalClipboard();
    // Sends `command` and shows `notice` until the outcome replaces it; nothing without a session.
    void sendClipboardCommand(const protocol::RemoteClipboardCommand &command, const QString &notice);
    // The host's answer (already checked to belong to the session and to come from its host).
    void handleResult(const protocol::RemoteClipboardResult &result);

private:
    void showNotice(const QString &notice);  // cleared after kNoticeDuration unless replaced before
    void expireRequest(protocol::Uuid requestID);
    QCoro::Task<> waitForReply(std::stop_token stop, protocol::Uuid requestID);
    QCoro::Task<> clearNotice(std::stop_token stop, std::chrono::seconds after);

    SessionContext &m_context;
    SessionMessenger &m_messenger;
    async::TaskScope m_noticeTimer;  // the shown notice's time; a newer notice cancels it
    async::TaskScope m_timers;       // the replies' waits; last: destroyed first, stops the timers
};

}  // namespace tolvan::controller
