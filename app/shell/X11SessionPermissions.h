#pragma once
#include "host/PermissionCoordinator.h"

#include <QString>

namespace tolvan::shell {

// The host's permissions in an X11 session, where any client of the X server may capture the
// screen and post input: those three are granted while the display can be opened. Starting at
// login is not offered yet (denied), and nothing is ever asked of the user.
class X11SessionPermissions final : public host::PermissionCoordinator {
public:
    explicit X11SessionPermissions(QString displayName) : m_displayName(std::move(displayName)) {}

    host::PermissionSnapshot permissionSnapshot() override;
    bool requestAccessibilityAccess(bool) override { return true; }
    void enableAutomaticRecovery() override {}

private:
    QString m_displayName;
};

}  // namespace tolvan::shell
