#pragma once
#include "clipboard/Clipboard.h"
#include "hostsession/ClipboardCoordinator.h"
#include "hostsession/ShortcutPoster.h"

#include <cstddef>

namespace tolvan::hostsession {

// The controller's clipboard commands on the desktop's selections. A copy presses no key, since
// a copy key interrupts the program in a terminal: it answers with the text the person has
// selected (the primary selection), else with what the clipboard holds. A paste puts the
// controller's text in both selections and presses the paste shortcut. Texts are limited to
// 16,384 UTF-8 bytes both ways. Every failure is an answer with its fixed message. Main thread
// only.
class SystemClipboardCoordinator final : public hostsession::ClipboardCoordinator {
public:
    static constexpr std::size_t kMaxTextBytes = 16384;

    // Every reference must outlive this.
    SystemClipboardCoordinator(clipboard::Clipboard &clipboard, ShortcutPoster &shortcuts)
        : m_clipboard(clipboard), m_shortcuts(shortcuts) {}

    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                         protocol::RemoteClipboardCommand command) override;
    QCoro::Task<protocol::RemoteClipboardResult> copyFromMac(std::stop_token stop,
                                                             protocol::RemoteClipboardCommand command);
    QCoro::Task<protocol::RemoteClipboardResult> pasteToMac(std::stop_token stop,
                                                            protocol::RemoteClipboardCommand command);

private:
    clipboard::Clipboard &m_clipboard;
    ShortcutPoster &m_shortcuts;
};

}  // namespace tolvan::hostsession
