/*
 * Unpacks the Qt events that concern the viewer's input into the translation's own plain structs
 * and tells the caller whether the event is used up. VideoSurface::event() offers each event here
 * first and passes on to QQuickItem whatever handle() answers with false. The only state kept
 * between events is the last hover position; held keys and click counts belong to the
 * InputTranslator. Focus has to arrive before keys count, so focusIn() can also be called directly
 * for an item that already has it.
 */
#include "viewer/QtInputAdapter.h"

#include "core/X11KeyCodes.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

namespace tolvan::viewer {
namespace {

MouseButton mouseButton(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return MouseButton::left;
        case Qt::RightButton:
            return MouseButton::right;
        case Qt::MiddleButton:
            return MouseButton::middle;
        case Qt::BackButton:
            return MouseButton::back;
        case Qt::ForwardButton:
            return MouseButton::forward;
        // Any further button, and Qt::NoButton too, ends up as this one value, so two different
        // extra buttons can't be told apart from here on.
        default:
            return MouseButton::extra;
    }
}

// Also carries the wheel's deltas, where x and y are amounts and not a place.
ViewPoint viewPoint(QPointF point) {
    return {point.x(), point.y()};
}

}  // namespace

InputTranslator::Settings QtInputAdapter::platformSettings() {
    const QStyleHints *hints = QGuiApplication::styleHints();
    return {std::chrono::milliseconds(hints->mouseDoubleClickInterval()),
            static_cast<double>(hints->startDragDistance())};
}

bool QtInputAdapter::handle(QEvent *event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto *key = static_cast<QKeyEvent *>(event);
            // A key without a place on the Mac keyboard is taken all the same.
            if (const auto keyCode = protocol::macKeyCode(key->nativeScanCode())) {
                if (event->type() == QEvent::KeyPress) {
                    m_translator.handle(KeyPress{*keyCode, key->isAutoRepeat()});
                } else {
                    // Qt may deliver a held key's repeats as pairs of release and press, so the
                    // flag goes along with the release as well.
                    m_translator.handle(KeyRelease{*keyCode, key->isAutoRepeat()});
                }
            }
            event->accept();
            return true;
        }
        // Accepting makes Qt deliver the key as an ordinary KeyPress next; reporting it here too
        // would send it twice.
        case QEvent::ShortcutOverride:
            event->accept();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const MouseButton button = mouseButton(mouse->button());
            if (event->type() == QEvent::MouseButtonPress) {
                m_translator.handle(
                    ButtonPress{button, viewPoint(mouse->position()), std::chrono::milliseconds(mouse->timestamp())});
            } else {
                m_translator.handle(ButtonRelease{button, viewPoint(mouse->position())});
            }
            event->accept();
            return true;
        }
        case QEvent::MouseButtonDblClick:
            // The second press came as a press of its own; the translation counts clicks itself.
            event->accept();
            return true;
        case QEvent::MouseMove: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            // Asks buttons(), since button() is always NoButton for a move.
            m_translator.handle(PointerMotion{viewPoint(mouse->position()), mouse->buttons() != Qt::NoButton});
            event->accept();
            return true;
        }
        case QEvent::HoverMove: {
            // Motion without a button, as an item that accepts hover events receives it. Qt Quick
            // repeats the last hover after every frame; a hover where the last one was is no motion.
            const QPointF at = static_cast<QHoverEvent *>(event)->position();
            // The empty m_lastHover differs from every point, so the first hover counts: hovers at
            // (5,5), (5,5) and (6,5) give two motions.
            if (at != m_lastHover) m_translator.handle(PointerMotion{viewPoint(at), false});
            m_lastHover = at;
            event->accept();
            return true;
        }
        case QEvent::Wheel: {
            const auto *wheel = static_cast<QWheelEvent *>(event);
            m_translator.handle(Wheel{viewPoint(wheel->position()), viewPoint(QPointF(wheel->pixelDelta())),
                                      viewPoint(QPointF(wheel->angleDelta()))});
            event->accept();
            return true;
        }
        case QEvent::FocusIn:
            focusIn();
            return false;
        case QEvent::FocusOut:
        case QEvent::WindowDeactivate:
            m_translator.focusOut();
            return false;
        default:
            return false;
    }
}

void QtInputAdapter::focusIn() {
    // Without a reader, or when it returns none, the translator keeps the Caps Lock state it had.
    if (m_capsLock) {
        if (const auto on = m_capsLock()) m_translator.seedCapsLock(*on);
    }
    m_translator.focusIn();
}

}  // namespace tolvan::viewer
