#pragma once
#include "viewer/InputTranslator.h"

#include <QPointF>

#include <functional>
#include <optional>

class QEvent;

namespace tolvan::viewer {

// The one way from Qt's events to the translation's: keys by the physical position of their X
// keycode (the native scan code), mouse buttons, motion and wheel in the receiving item's
// coordinates, and the focus. The view that receives the events hands each to handle().
// Main thread only.
class QtInputAdapter {
public:
    // The keyboard's Caps Lock state now; none when it cannot be known.
    using CapsLockState = std::function<std::optional<bool>()>;

    // `translator` must outlive this. With `capsLock`, each focus-in seeds the translator's Caps
    // Lock from the keyboard first, so a lock toggled while another window had the keys counts.
    explicit QtInputAdapter(InputTranslator &translator, CapsLockState capsLock = {})
        : m_translator(translator), m_capsLock(std::move(capsLock)) {}

    // The double-click interval and the drag distance of the platform's style hints.
    static InputTranslator::Settings platformSettings();

    // Hands `event` on when it concerns the viewer's input. True when the viewer took it (and
    // accepted it): keys of every kind, shortcut overrides, so that no shortcut of the
    // application fires while the viewer has the focus, and the mouse and wheel. Focus and
    // activation changes are seen and not taken.
    bool handle(QEvent *event);
    // The viewer took the keyboard focus.
    void focusIn();

private:
    InputTranslator &m_translator;
    CapsLockState m_capsLock;
    std::optional<QPointF> m_lastHover;
};

}  // namespace tolvan::viewer
