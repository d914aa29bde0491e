/*
 * Asks the X server for the Caps Lock state over a connection made at the first question and
 * closed with the object, and switches a caller's connection to press-only repeats.
 */
#include "input/XkbLockKeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tolvan::input {

XkbLockKeys::XkbLockKeys(QString displayName) : m_displayName(std::move(displayName)) {}

XkbLockKeys::~XkbLockKeys() {
    if (m_display) XCloseDisplay(static_cast<Display *>(m_display));
}

std::optional<bool> XkbLockKeys::capsLock() {
    if (!m_opened) {
        // Set before the attempt, so a failed open is not tried again: each later call returns
        // none.
        m_opened = true;
        int event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
        QByteArray name = m_displayName.toLocal8Bit();
        m_display = XkbOpenDisplay(name.isEmpty() ? nullptr : name.data(), &event, &error, &major, &minor, &reason);
    }
    if (!m_display) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(static_cast<Display *>(m_display), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    return (state.locked_mods & LockMask) != 0;
}

bool setDetectableAutoRepeat(void *display) {
    if (!display) return false;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(static_cast<Display *>(display), True, &supported);
    return supported;
}

}  // namespace tolvan::input
