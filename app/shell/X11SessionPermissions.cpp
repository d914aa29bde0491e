#include "shell/X11SessionPermissions.h"

#include "defaults/Defaults.h"
#include "log/Log.h"
#include "loginitem/LoginItem.h"
#include "permissions/PermissionProbe.h"

#include <QDir>

namespace tolvan::shell {
namespace {

using protocol::PermissionState;

PermissionState stateOf(bool granted) { return granted ? PermissionState::granted : PermissionState::denied; }

}  // namespace

X11SessionPermissions::X11SessionPermissions(permissions::PermissionProbe &probe, loginitem::LoginItem &watchdog,
                                             defaults::Defaults &defaults, Settings settings)
    : m_probe(probe), m_watchdog(watchdog), m_defaults(defaults), m_settings(std::move(settings)) {}

void X11SessionPermissions::requestInitialPermissions() {
    if (m_requestedInitialPermissions) return;
    m_requestedInitialPermissions = true;
    const auto found = m_probe.probe();
    // Accessibility and event posting are one thing on X11: XTest.
    qCInfo(log::permissions, "Initial permission state: screen=%d accessibility=%d eventPosting=%d",
           found.screenCapture, found.eventPosting, found.eventPosting);
}

host::PermissionSnapshot X11SessionPermissions::permissionSnapshot() {
    const auto found = m_probe.probe();
    auto status = m_watchdog.status();
    if (status == loginitem::LoginItemStatus::notFound && isWatchdogAgentRunning())
        status = loginitem::LoginItemStatus::enabled;
    return {.screenCapture = stateOf(found.screenCapture),
            .accessibility = stateOf(found.eventPosting),
            .eventPosting = stateOf(found.eventPosting),
            .launchAtLogin = runsInstalled() ? stateOf(status == loginitem::LoginItemStatus::enabled)
                                             : PermissionState::restricted};
}

bool X11SessionPermissions::runsInstalled() const {
    return QDir::cleanPath(m_settings.runningBundle) == QDir::cleanPath(m_settings.installedBundle);
}

void X11SessionPermissions::requestScreenCaptureAccess() { (void)m_probe.probe(); }

bool X11SessionPermissions::requestAccessibilityAccess(bool openSettings) {
    (void)m_probe.probe();
    if (!openSettings) return true;
    return m_settings.accessibilityHelp.isValid() && m_settings.openUrl && m_settings.openUrl(m_settings.accessibilityHelp);
}

bool X11SessionPermissions::requestEventPostingAccess() { return m_probe.probe().eventPosting; }

bool X11SessionPermissions::enableAutomaticRecovery() {
    if (!runsInstalled()) return false;
    const auto build = m_settings.build.isEmpty() ? QStringLiteral("unknown") : m_settings.build;
    using loginitem::LoginItemStatus;
    if (m_watchdog.status() == LoginItemStatus::enabled) {
        if (isWatchdogAgentRunning()) {
            m_defaults.setString(registeredBuildKey(), build);
            return true;
        }
        m_watchdog.unregisterItem();
    }
    m_watchdog.registerItem();
    if (m_watchdog.status() != LoginItemStatus::enabled) {
        // The entry would start nothing: the bundle's watchdog is not there.
        try {
            m_watchdog.unregisterItem();
        } catch (const std::exception &) {
        }
        throw loginitem::LoginItemError("The login watchdog of " + m_settings.installedBundle.toStdString() +
                                        " is missing. Reinstall the app.");
    }
    m_defaults.setString(registeredBuildKey(), build);
    return true;
}

void X11SessionPermissions::quitAndDisableRecovery() {
    // Any entry goes, one whose program is missing too: nothing of it is left to start.
    if (m_watchdog.status() != loginitem::LoginItemStatus::notRegistered) {
        try {
            m_watchdog.unregisterItem();
        } catch (const std::exception &e) {
            qCWarning(log::permissions) << "The login watchdog stays registered:" << e.what();
        }
    }
    if (m_settings.quit) m_settings.quit();
}

bool X11SessionPermissions::isWatchdogAgentRunning() { return m_watchdog.isRunning(); }

}  // namespace tolvan::shell
