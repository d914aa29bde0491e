#pragma once
#include "async/Clock.h"
#include "clipboard/Clipboard.h"
#include "hostsession/ClipboardCoordinator.h"
#include "hostsession/ShortcutPoster.h"

#include <chrono>
#include <cstddef>

namespace tolvan::hostsession {

// The controller's clipboard commands on the desktop's clipboard. A copy presses the copy
// shortcut in the focused application and answers with the text that then lands on the
// clipboard (its owner changes within 25 checks 0.05 s apart); a paste puts the controller's
// text on the clipboard and presses the paste shortcut. Texts are limited to 16,384 UTF-8
// bytes both ways. Every failure is an answer with its fixed message; commands may overlap,
// each copy watching for a change after its own start. Main thread only.
class SystemClipboardCoordinator final : public hostsession::ClipboardCoordinator {
public:
    static constexpr std::size_t kMaxTextBytes = 16384;
    static constexpr int kCopyChecks = 25;
    static constexpr std::chrono::milliseconds kCopyCheckInterval{50};

    // Every reference must outlive this.
    SystemClipboardCoordinator(clipboard::Clipboard &clipboard, ShortcutPoster &shortcuts, async::Clock &clock)
        : m_clipboard(clipboard), m_shortcuts(shortcuts), m_clock(clock) {}

    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                         protocol::RemoteClipboardCommand command) override;
    QCoro::Task<protocol::RemoteClipboardResult> copyFromMac(std::stop_token stop,
                                                             protocol::RemoteClipboardCommand command);
    QCoro::Task<protocol::RemoteClipboardResult> pasteToMac(std::stop_token stop,
                                                            protocol::RemoteClipboardCommand command);

private:
    clipboard::Clipboard &m_clipboard;
    ShortcutPoster &m_shortcuts;
    async::Clock &m_clock;
};

}  // namespace tolvan::hostsession
