#pragma once
#include "core/HostReadiness.h"

namespace tolvan::host {

// The host's permissions as one probe found them; each is granted or denied.
struct PermissionSnapshot {
    protocol::PermissionState screenCapture = protocol::PermissionState::denied;
    protocol::PermissionState accessibility = protocol::PermissionState::denied;
    protocol::PermissionState eventPosting = protocol::PermissionState::denied;
    protocol::PermissionState launchAtLogin = protocol::PermissionState::denied;
    friend bool operator==(const PermissionSnapshot &, const PermissionSnapshot &) = default;
};

}  // namespace tolvan::host
