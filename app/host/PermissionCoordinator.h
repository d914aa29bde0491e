#pragma once
#include "host/PermissionSnapshot.h"

namespace tolvan::host {

// The permission probes and prompts of the application shell and the registration of its login
// watchdog, as the host runtime and the dashboard use them. Main thread only.
class PermissionCoordinator {
public:
    virtual ~PermissionCoordinator() = default;

    // The launch-time requests: logs the initial states and asks for what is missing, once per
    // coordinator. Never fails.
    virtual void requestInitialPermissions() = 0;
    // Probes the four permissions; changes nothing, never fails.
    virtual PermissionSnapshot permissionSnapshot() = 0;
    // Asks for the screen capture permission. Never fails; the next snapshot tells the outcome.
    virtual void requestScreenCaptureAccess() = 0;
    // Brings the application forward and asks for the accessibility permission (and for event
    // posting once that is granted); with `openSettings` it also opens the place where the user
    // grants it and tells whether that worked, else it returns true. Never fails.
    virtual bool requestAccessibilityAccess(bool openSettings) = 0;
    // Asks for the event posting permission; whether it is granted now. Never fails.
    virtual bool requestEventPostingAccess() = 0;
    // Registers the login watchdog so that the application starts at login, leaving a registration
    // whose watchdog runs alone; throws the system's error when the registration fails or leaves
    // nothing that can start. Returns false, registering nothing, unless the application runs from
    // its installed place.
    virtual bool enableAutomaticRecovery() = 0;
    // Unregisters the login watchdog (a failure is ignored), then quits the application.
    virtual void quitAndDisableRecovery() = 0;
    // Whether the login watchdog runs for this user.
    virtual bool isWatchdogAgentRunning() = 0;
};

}  // namespace tolvan::host
