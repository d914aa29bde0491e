#include "shell/X11SessionPermissions.h"

#include <X11/Xlib.h>

namespace tolvan::shell {

host::PermissionSnapshot X11SessionPermissions::permissionSnapshot() {
    using protocol::PermissionState;
    host::PermissionSnapshot snapshot;
    const QByteArray name = m_displayName.toLocal8Bit();
    if (Display *display = m_displayName.isEmpty() ? nullptr : XOpenDisplay(name.constData())) {
        XCloseDisplay(display);
        snapshot.screenCapture = snapshot.accessibility = snapshot.eventPosting = PermissionState::granted;
    }
    return snapshot;
}

}  // namespace tolvan::shell
