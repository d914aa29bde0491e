#pragma once
#include "host/PermissionCoordinator.h"
#include "input/EventPoster.h"

namespace tolvan::shell {

// The host's permissions in an X11 session, where any client of the X server may capture the
// screen and post input: those three are granted while the input layer's own connection to the
// server can post. The probe asks that layer, which never blocks, and opens no connection of its
// own, so a stalled server cannot hold up the main thread. Starting at login is not offered yet
// (denied), and nothing is ever asked of the user.
class X11SessionPermissions final : public host::PermissionCoordinator {
public:
    // `poster` is the input layer on the shared display, null when none is shared; it must
    // outlive this.
    explicit X11SessionPermissions(const input::EventPoster *poster) : m_poster(poster) {}

    host::PermissionSnapshot permissionSnapshot() override;
    bool requestAccessibilityAccess(bool) override { return true; }
    void enableAutomaticRecovery() override {}

private:
    const input::EventPoster *m_poster;
};

}  // namespace tolvan::shell
