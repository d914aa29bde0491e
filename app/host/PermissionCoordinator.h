#pragma once
#include "host/PermissionSnapshot.h"

namespace tolvan::host {

// The permission probes and prompts of the application shell, as the host runtime uses them. The
// shell's implementation holds no state that these calls read. Main thread only.
class PermissionCoordinator {
public:
    virtual ~PermissionCoordinator() = default;

    // Probes the four permissions; changes nothing, never fails.
    virtual PermissionSnapshot permissionSnapshot() = 0;
    // Brings the application forward and asks for the accessibility permission (and for event
    // posting once that is granted); with `openSettings` it also opens the system's accessibility
    // settings and tells whether that worked, else it returns true. Never fails.
    virtual bool requestAccessibilityAccess(bool openSettings) = 0;
    // Registers the login watchdog so that the application starts at login; throws the system's
    // error when the registration fails. Does nothing unless the application runs from its
    // installed place.
    virtual void enableAutomaticRecovery() = 0;
};

}  // namespace tolvan::host
