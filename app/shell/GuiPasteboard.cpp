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
    // A new QMimeData replaces every format the clipboard held, not only its text.
    if (auto *clipboard = desktopClipboard()) {
        auto *data = new QMimeData;
        data->setText(text);
        clipboard->setMimeData(data);
    }
}

}  // namespace tolvan::shell
