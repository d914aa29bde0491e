#include "shell/tray/PolishBeforeInput.h"

#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace tolvan::shell::tray {
namespace {

// Inner positioners first: an outer one places its children by their sizes.
void polishPositioners(QQuickItem &item) {
    for (auto *child : item.childItems()) polishPositioners(*child);
    if (item.inherits("QQuickBasePositioner") || item.inherits("QQuickLayout")) item.ensurePolished();
}

}  // namespace

PolishBeforeInput::PolishBeforeInput(QQuickWindow &window) : QObject(&window), m_window(window) {
    window.installEventFilter(this);
}

bool PolishBeforeInput::eventFilter(QObject *watched, QEvent *event) {
    if (watched == &m_window) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                if (auto *root = m_window.contentItem()) polishPositioners(*root);
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace tolvan::shell::tray
