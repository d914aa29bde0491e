#pragma once
#include "controller/Pasteboard.h"

namespace tolvan::shell {

// The controller's copy and paste over the desktop's clipboard (the application's QClipboard): it
// reads the clipboard, and a copy from the remote computer sets the clipboard and the primary
// selection. Without a GUI application (no display) there is no clipboard: it holds no text and
// keeps nothing. Main thread only.
class GuiPasteboard final : public controller::Pasteboard {
public:
    std::optional<QString> text() const override;
    void setText(const QString &text) override;
};

}  // namespace tolvan::shell
