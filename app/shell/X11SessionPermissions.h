#pragma once
#include "host/PermissionCoordinator.h"

#include <QString>
#include <QUrl>

#include <functional>

namespace tolvan::defaults {
class Defaults;
}
namespace tolvan::loginitem {
class LoginItem;
}
namespace tolvan::permissions {
class PermissionProbe;
}

namespace tolvan::shell {

// The host's permissions in an X11 session, where any client of the X server may capture the
// screen and post input: screen capture is granted when the probe can grab the screen, and
// accessibility and event posting when it finds XTest. Nothing is asked of the user: a request
// probes again, and "open settings" opens the product's help page of the permission. Starting at
// login is the login watchdog's item, registered only from the installed bundle (elsewhere it is
// restricted: nothing can grant it there); the build that registered it is stored under
// "tolvanRemoteRecoveryRegisteredBuild".
class X11SessionPermissions final : public host::PermissionCoordinator {
public:
    struct Settings {
        QString runningBundle;    // the bundle the application runs from
        QString installedBundle;  // the only one that registers the watchdog
        QString build;            // the running build's number ("unknown" when empty)
        QUrl accessibilityHelp;   // the help page of the accessibility permission
        std::function<bool(const QUrl &)> openUrl;
        std::function<void()> quit;
    };

    // `probe`, `watchdog` and `defaults` must outlive this.
    X11SessionPermissions(permissions::PermissionProbe &probe, loginitem::LoginItem &watchdog,
                          defaults::Defaults &defaults, Settings settings);

    static QString registeredBuildKey() { return QStringLiteral("tolvanRemoteRecoveryRegisteredBuild"); }

    void requestInitialPermissions() override;
    host::PermissionSnapshot permissionSnapshot() override;
    void requestScreenCaptureAccess() override;
    bool requestAccessibilityAccess(bool openSettings) override;
    bool requestEventPostingAccess() override;
    bool enableAutomaticRecovery() override;
    void quitAndDisableRecovery() override;
    bool isWatchdogAgentRunning() override;

private:
    bool runsInstalled() const;

    permissions::PermissionProbe &m_probe;
    loginitem::LoginItem &m_watchdog;
    defaults::Defaults &m_defaults;
    Settings m_settings;
    bool m_requestedInitialPermissions = false;
};

}  // namespace tolvan::shell
