/*
 * Carries out clipboard commands by reading or writing the desktop's selections, with perform()
 * choosing the direction. Each path ends at the first check that fails, and each answer carries
 * the request's id and operation.
 */
#include "hostsession/SystemClipboardCoordinator.h"

namespace tolvan::hostsession {
namespace {

using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardResult;

RemoteClipboardResult failed(const RemoteClipboardCommand &command, const char *message) {
    return {command.requestID, command.operation, false, std::nullopt, std::string(message)};
}

}  // namespace

QCoro::Task<RemoteClipboardResult> SystemClipboardCoordinator::perform(std::stop_token stop,
                                                                       RemoteClipboardCommand command) {
    if (command.operation == protocol::RemoteClipboardOperation::paste) {
        co_return co_await pasteToMac(std::move(stop), std::move(command));
    }
    co_return co_await copyFromMac(std::move(stop), std::move(command));
}

QCoro::Task<RemoteClipboardResult> SystemClipboardCoordinator::copyFromMac(std::stop_token stop,
                                                                           RemoteClipboardCommand command) {
    bool held = false;
    for (const auto selection : {clipboard::Selection::primary, clipboard::Selection::clipboard}) {
        // The clipboard is read only when the primary selection gives no text, so `stop` is copied
        // to serve a second read.
        const auto content = co_await m_clipboard.readText(stop, selection);
        // Kept across both reads to pick the last message: "not text" if either selection was
        // owned, "nothing copied" if neither was.
        held = held || content.owned;
        if (!content.text || content.text->empty()) continue;
        // 16,384 bytes pass and 16,385 fail. A primary selection that is too large ends the
        // command without a look at the clipboard.
        if (content.text->size() > kMaxTextBytes) co_return failed(command, "The copied text is larger than 16 KB.");
        co_return RemoteClipboardResult{command.requestID, command.operation, true, *content.text, std::nullopt};
    }
    co_return failed(command, held ? "The selected Mac content is not text." : "Nothing was copied from the Mac.");
}

QCoro::Task<RemoteClipboardResult> SystemClipboardCoordinator::pasteToMac(std::stop_token stop,
                                                                          RemoteClipboardCommand command) {
    if (!command.text || command.text->empty()) co_return failed(command, "The iPhone or iPad clipboard has no text.");
    if (command.text->size() > kMaxTextBytes) co_return failed(command, "The clipboard text is larger than 16 KB.");
    // The write must finish before the shortcut is pressed, or the application could paste the old
    // content. If the press then fails, the text stays written.
    const bool written = co_await m_clipboard.writeText(stop, *command.text);
    if (!written) co_return failed(command, "The Mac clipboard could not be updated.");
    if (!m_shortcuts.pressPaste()) {
        co_return failed(command, "Accessibility permission is required to paste on the Mac.");
    }
    co_return RemoteClipboardResult{command.requestID, command.operation, true, std::nullopt, std::nullopt};
}

}  // namespace tolvan::hostsession
