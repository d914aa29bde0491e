#include "shell/X11SessionPermissions.h"

namespace tolvan::shell {

host::PermissionSnapshot X11SessionPermissions::permissionSnapshot() {
    using protocol::PermissionState;
    host::PermissionSnapshot snapshot;
    if (m_poster && m_poster->canPost())
        snapshot.screenCapture = snapshot.accessibility = snapshot.eventPosting = PermissionState::granted;
    return snapshot;
}

}  // namespace tolvan::shell
