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

}  // namespace tolvan::input
