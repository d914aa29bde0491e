#pragma once
#include "accountviews/AccountLoginPresenter.h"
#include "accountviews/DeleteAccountPresenter.h"
#include "accountviews/DeleteAccountSheet.h"
#include "accountviews/RootContent.h"
#include "async/Observable.h"
#include "async/SystemClock.h"
#include "async/TaskScope.h"
#include "input/XkbLockKeys.h"
#include "shell/ExplicitSignOut.h"
#include "shell/UpdateController.h"
#include "shell/dashboard/DashboardHeader.h"
#include "shell/dashboard/DashboardPresenters.h"
#include "shell/dashboard/DashboardSession.h"
#include "shell/dashboard/DashboardShell.h"
#include "shell/dashboard/HostDashboard.h"
#include "shell/dashboard/MacsSection.h"
#include "shell/dashboard/PermissionOnboarding.h"
#include "shell/dashboard/RemoteSessionLogPresenter.h"
#include "shell/tray/TrayItem.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/VimbrelWindow.h"
#include "viewkit/theme/PanelLayout.h"

#include <QCoro/QCoroTask>
#include <QQmlEngine>
#include <QUrl>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QMenu;

namespace tolvan::account {
class AccountSessionModel;
}
namespace tolvan::controller {
class RemoteSessionModel;
}
namespace tolvan::host {
class HostAppModel;
class HostCommands;
class PermissionCoordinator;
}  // namespace tolvan::host

namespace tolvan::shell {

// The views' composition root: on a desktop, it makes the presenters over the application's
// models, the one QML engine, the hidden controller window and the tray item with its popover,
// and wires their commands to the models. The user's sign-in state picks each root's panel; a
// connected remote device switches the tray icon. Main thread only; needs a QApplication.
class DesktopViews {
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    struct Actions {
        std::function<void()> quit;
        std::function<void(const QUrl &)> openUrl;
        Operation stopSession{};                 // the controller side and hosting, for a sign-out or a deletion
        Operation resumeSession{};               // both again, for the user still signed in
        host::HostCommands *commands = nullptr;  // none: the dashboard's commands stay inert
        host::PermissionCoordinator *permissions = nullptr;  // none: quitting keeps the watchdog
        // The dashboard's host commands: ending a controller's session, and removing this
        // computer's link to its previous account.
        std::function<QCoro::Task<>(std::stop_token, host::ConnectedHostDevice)> endControllerSession{};
        std::function<QCoro::Task<>(std::stop_token)> removePreviousLink{};
    };

    // The models, the host's session state and its session log must outlive the views. Messages
    // for the user go to `err`.
    DesktopViews(account::AccountSessionModel &account, host::HostAppModel &host,
                 const hostsession::SessionState &hostSession, controller::RemoteSessionModel &remote,
                 const hostsession::RemoteSessionLogStore &sessionLog, UpdateController &updates, Actions actions,
                 std::FILE *err);

    // Shows the tray item (or the popover as a window without a tray host).
    void show();
    // Brings the controller window forward.
    void openRemoteWindow() { m_window.open(); }
    // Opens the account-deletion sheet in front of `parent`, with the account's messages cleared.
    void presentDeleteAccount(QWindow *parent);
    // A sign-out the user asked for; a refused one resumes the session and shows why.
    void signOut();

    tray::TrayItem &tray() { return m_tray; }
    viewer::ControllerWindow &controllerWindow() { return m_window; }

private:
    void fillSignInMenu(QMenu &menu);
    void fillWindowAccountMenu(QMenu &menu);
    void showUpdateOutcome(const UpdateCheckOutcome &outcome);
    void addUpdateItem(QMenu &menu);
    void quitFromMenu();
    void showSignOutError(const QString &text);
    QCoro::Task<std::optional<QString>> removePreviousLink(std::stop_token stop);
    dashboard::DashboardHeader::Commands headerCommands(account::AccountSessionModel &account,
                                                        host::HostAppModel &host);
    dashboard::PermissionOnboarding::Commands onboardingCommands(host::HostAppModel &host);

    account::AccountSessionModel &m_account;
    controller::RemoteSessionModel &m_remote;
    UpdateController &m_updates;
    Actions m_actions;
    ExplicitSignOut m_signOut;
    QQmlEngine m_engine;                    // one engine for every view
    viewkit::theme::PanelLayout &m_layout;  // the engine's
    accountviews::AccountLoginPresenter m_popoverLogin;
    accountviews::AccountLoginPresenter m_windowLogin;
    accountviews::RootContent m_popoverContent;
    accountviews::RootContent m_windowContent;
    accountviews::DeleteAccountPresenter m_deleteAccount;
    accountviews::DeleteAccountSheet m_deleteAccountSheet;
    input::XkbLockKeys m_lockKeys;     // the remote screen's Caps Lock at each focus-in
    async::SystemClock m_viewerClock;  // the session clock and the picker's radar
    viewer::RemoteWindowSession m_windowSession;
    viewer::RemoteHostPickerSession m_pickerSession;
    viewer::VimbrelWindow m_windowView;
    viewer::HostPickerPresenter m_picker;
    viewer::ControllerWindow m_window;
    async::SystemClock m_clock;  // the dashboard's copy feedback
    dashboard::RemoteDashboardSession m_dashboardSession;
    dashboard::HostDashboard m_dashboard;
    dashboard::DashboardHeader m_dashboardHeader;
    dashboard::PermissionOnboarding m_onboarding;
    dashboard::MacsSection m_macs;
    dashboard::DashboardShell m_dashboardShell;
    dashboard::RemoteSessionLogPresenter m_remoteLog;
    dashboard::DashboardPresenters m_dashboardPresenters;
    // After the presenters its panel binds, so that it goes before them and no binding of the
    // panel reads a presenter that is gone.
    tray::TrayItem m_tray;
    async::Subscription m_userSubscription;
    async::TaskScope m_tasks;  // the dashboard's operations; last: destroyed first
};

// Sets up what every view relies on, before the QApplication exists: the Basic style.
void prepareViews();

}  // namespace tolvan::shell
