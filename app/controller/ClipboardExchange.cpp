#include "controller/ClipboardExchange.h"

#include "core/MessageTopic.h"

namespace tolvan::controller {

using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;

void ClipboardExchange::pasteLocalClipboard() {
    const auto text = m_context.platform.pasteboard.text();
    if (!text || text->isEmpty()) {
        showNotice(QStringLiteral("Clipboard has no text."));
        return;
    }
    auto utf8 = text->toStdString();
    if (utf8.size() > kMaxTextBytes) {
        showNotice(QStringLiteral("Clipboard text is larger than 16 KB."));
        return;
    }
    sendClipboardCommand({protocol::Uuid::random(), RemoteClipboardOperation::paste, std::move(utf8)},
                         QStringLiteral("Pasting on Mac…"));
}

void ClipboardExchange::sendClipboardCommand(const RemoteClipboardCommand &command, const QString &notice) {
    const auto data = m_messenger.envelope(command);
    if (!data) return;
    auto &state = m_context.state;
    state.pendingClipboardRequests.insert(command.requestID);
    m_noticeTimer.cancel();  // shown until the outcome replaces it
    state.clipboardNotice.set(notice);
    if (m_messenger.trySend(*data, protocol::topic::clipboardCommand, room::DataReliability::Reliable)) {
        expireRequest(command.requestID);
        return;
    }
    state.pendingClipboardRequests.erase(command.requestID);
    showNotice(QStringLiteral("Clipboard command could not be sent."));
}

void ClipboardExchange::handleResult(const protocol::RemoteClipboardResult &result) {
    if (m_context.state.pendingClipboardRequests.erase(result.requestID) == 0) return;  // expired or never asked
    if (!result.succeeded) {
        showNotice(result.message ? QString::fromStdString(*result.message) : QStringLiteral("Clipboard command failed."));
    } else if (result.operation == RemoteClipboardOperation::copy && result.text) {
        m_context.platform.pasteboard.setText(QString::fromStdString(*result.text));
        showNotice(QStringLiteral("Copied from Mac."));
    } else {
        showNotice(QStringLiteral("Pasted on Mac."));
    }
}

void ClipboardExchange::showNotice(const QString &notice) {
    // One notice at a time: a newer one ends the older one's time and starts its own.
    m_noticeTimer.cancel();
    m_context.state.clipboardNotice.set(notice);
    m_noticeTimer.spawn([this](std::stop_token stop) { return clearNotice(std::move(stop), kNoticeDuration); });
}

void ClipboardExchange::expireRequest(protocol::Uuid requestID) {
    m_timers.spawn([this, requestID](std::stop_token stop) { return waitForReply(std::move(stop), requestID); });
}

QCoro::Task<> ClipboardExchange::waitForReply(std::stop_token stop, protocol::Uuid requestID) {
    const auto alive = m_context.lifetime.watch();
    co_await m_context.platform.clock.sleepFor(stop, kReplyTimeout);
    alive.check();
    if (m_context.state.pendingClipboardRequests.erase(requestID) == 0) co_return;  // answered, or torn down
    showNotice(QStringLiteral("The Mac did not respond to the clipboard command."));
}

QCoro::Task<> ClipboardExchange::clearNotice(std::stop_token stop, std::chrono::seconds after) {
    const auto alive = m_context.lifetime.watch();
    co_await m_context.platform.clock.sleepFor(stop, after);
    alive.check();
    m_context.state.clipboardNotice.set(std::nullopt);
}

}  // namespace tolvan::controller
