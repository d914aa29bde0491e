#pragma once
#include <QString>

#include <optional>

namespace tolvan::input {

// The keyboard's lock keys as the X server holds them now: XKB's locked modifiers of the core
// keyboard. Keeps one connection to the display, opened at the first question. Main thread only.
class XkbLockKeys {
public:
    // An empty name is $DISPLAY's display.
    explicit XkbLockKeys(QString displayName = {});
    ~XkbLockKeys();
    XkbLockKeys(const XkbLockKeys &) = delete;
    XkbLockKeys &operator=(const XkbLockKeys &) = delete;

    // Whether Caps Lock is on; none without the display or its keyboard extension.
    std::optional<bool> capsLock();

private:
    QString m_displayName;
    void *m_display = nullptr;  // Display *
    bool m_opened = false;
};

// Asks the X server to send a held key's repeats to the connection `display` (an Xlib Display *)
// as presses only, without the release before each: a release then always means the key went
// up, however the pair would have been split across reads. False where the server cannot.
bool setDetectableAutoRepeat(void *display);

}  // namespace tolvan::input
