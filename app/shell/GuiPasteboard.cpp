#include "shell/GuiPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace tolvan::shell {
namespace {

QClipboard *desktopClipboard() {
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

}  // namespace

std::optional<QString> GuiPasteboard::text() const {
    const auto *clipboard = desktopClipboard();
    if (!clipboard) return std::nullopt;
    const auto *data = clipboard->mimeData();
    if (!data || !data->hasText()) return std::nullopt;
    return data->text();
}

void GuiPasteboard::setText(const QString &text) {
    auto *clipboard = desktopClipboard();
    if (!clipboard) return;
    // Both selections, so that a middle click or Shift+Insert pastes it as Ctrl+V does. A new
    // QMimeData replaces every format a selection held, not only its text.
    for (const auto mode : {QClipboard::Clipboard, QClipboard::Selection}) {
        if (mode == QClipboard::Selection && !clipboard->supportsSelection()) continue;
        auto *data = new QMimeData;
        data->setText(text);
        clipboard->setMimeData(data, mode);
    }
}

}  // namespace tolvan::shell
