/*
 * Assembles a desktop application's user interface and connects it to models that are passed in by
 * reference. Two QML roots, the tray's popover and the controller window, share one engine and one
 * layout, and learn the account's sign-in state from a single observer. Requests from the user
 * reach the models through callback structs, some of them as coroutines on m_tasks. Several
 * commands are optional, and the wiring depends on which of them the caller supplied. The order of
 * use is prepareViews(), the QApplication, the constructor, which sets the application's style,
 * palette and font, and then show().
 */
#include "shell/DesktopViews.h"

#include "account/AccountSessionModel.h"
#include "accountviews/AccountMenuItems.h"
#include "async/Cancelled.h"
#include "controller/RemoteSessionModel.h"
#include "host/HostAppModel.h"
#include "host/HostCommands.h"
#include "host/PermissionCoordinator.h"
#include "http/ErrorDescription.h"
#include "shell/dashboard/DashboardTypes.h"
#include "viewer/RemoteSessionInput.h"
#include "viewkit/theme/BrandTheme.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QQuickStyle>
#include <QStyle>
#include <QStyleFactory>

namespace tolvan::shell {

// The style has to be chosen before the engine loads any QML that imports Qt Quick Controls; it
// cannot be changed afterwards.
void prepareViews() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
}

namespace {

// The pair code on the clipboard, marked for clipboard managers as a secret not to keep.
bool copySecret(const QString &text) {
    // The clipboard becomes the owner in setMimeData(), so there is no delete on this side.
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
    // Always true: setMimeData() returns nothing, so there is no failure to pass on.
    return true;
}

}  // namespace

// The order of initialisation is that of the declarations in the class, and it matters: m_layout
// refers to an object of m_engine, and m_dashboardPresenters gathers presenters that have to be
// there before m_tray gets them. Some callbacks name members that are built later, such as
// m_window and m_dashboardHeader. They may, because they capture this and look the member up when
// called, so none of them may be called during construction.
DesktopViews::DesktopViews(account::AccountSessionModel &account, host::HostAppModel &host,
                           const hostsession::SessionState &hostSession, controller::RemoteSessionModel &remote,
                           const hostsession::RemoteSessionLogStore &sessionLog, UpdateController &updates,
                           Actions actions, std::FILE *err)
    : m_account(account),
      m_remote(remote),
      m_updates(updates),
      m_actions(std::move(actions)),
      m_signOut(account, {.stopSession = m_actions.stopSession,
                          .resumeSession = m_actions.resumeSession,
                          .showError = [this](const QString &text) { showSignOutError(text); }}),
      m_layout(viewkit::theme::PanelLayout::of(m_engine)),
      m_popoverLogin(account, QStringLiteral("Tolvan Remote")),
      m_windowLogin(account, QStringLiteral("Tolvan Remote")),
      m_popoverContent([this](QMenu &menu, bool) { fillSignInMenu(menu); }, &m_popoverLogin),
      m_windowContent(
          [this](QMenu &menu, bool signedIn) {
              // The flag is looked at each time the menu is filled. The popover's callback leaves
              // its flag unnamed and gives the sign-in menu in either state.
              if (signedIn)
                  fillWindowAccountMenu(menu);
              else
                  fillSignInMenu(menu);
          },
          &m_windowLogin),
      m_deleteAccount(account, {.stopSession = m_actions.stopSession, .resumeSession = m_actions.resumeSession}),
      m_deleteAccountSheet(m_engine, m_layout, m_deleteAccount),
      m_windowSession(remote),
      m_pickerSession(remote),
      m_windowView(m_windowSession, {account.userID(), account.email()}, m_viewerClock,
                   std::make_shared<viewer::RemoteSessionInput>(remote),
                   {.logOut = [this] { m_dashboardHeader.logOut(); },
                    .deleteAccount = [this] { presentDeleteAccount(&m_window.view()); },
                    .capsLockState = [this] { return m_lockKeys.capsLock(); }}),
      m_picker(m_pickerSession, true, m_viewerClock),
      m_window(m_engine, m_layout, m_windowContent, m_windowView, m_picker),
      m_dashboardSession(remote),
      m_dashboard(
          host.state(), hostSession, m_clock, m_layout,
          {.restartHosting =
               [this, &host] { m_tasks.spawn([&host](std::stop_token stop) { return host.restartHosting(stop); }); },
           .disconnectSession =
               [this](const host::ConnectedHostDevice &device) {
                   // Without this action a request to disconnect does nothing, and no task is
                   // started.
                   if (!m_actions.endControllerSession) return;
                   // The action and the device are copied into the task, because device is a
                   // reference to the caller's object and the operation can go on after this
                   // callback has returned.
                   m_tasks.spawn([stop = m_actions.endControllerSession, device](std::stop_token token) {
                       return stop(token, device);
                   });
               },
           .setKeepMacAwake = m_actions.commands ? std::function<void(bool)>([commands = m_actions.commands](bool on) {
               // Reached only with a command object; without one the dashboard gets an empty
               // std::function, not a callable that does nothing.
               commands->setKeepMacAwake(on);
           })
                                                 : std::function<void(bool)>(),
           .copySecret = copySecret,
           .removePreviousLink = [this](std::stop_token stop) { return removePreviousLink(stop); },
           .refreshHosts = [this](std::stop_token) { return m_remote.refreshHosts(false); }}),
      m_dashboardHeader(
          host.state(), [&account] { return account.email().value(); }, headerCommands(account, host)),
      m_onboarding(host.state(), onboardingCommands(host)),
      m_macs(host.state(), m_dashboardSession,
             {.updatePairing =
                  [&host](std::stop_token stop, std::optional<QString> code, std::optional<protocol::PairedMac> mac,
                          bool remove) { return host.updatePairing(stop, std::move(code), std::move(mac), remove); },
              .clearPairingError = [&host] { host.clearPairingError(); },
              .openRemoteWindow = [this] { openRemoteWindow(); }}),
      m_dashboardShell(host.state(), m_dashboardSession,
                       {.refreshLocalState = [&host](std::stop_token stop) { return host.refreshLocalState(stop); }}),
      m_remoteLog(sessionLog),
      m_dashboardPresenters({m_dashboard, m_dashboardHeader, m_onboarding, m_macs, m_dashboardShell, m_remoteLog}),
      m_tray(m_engine, m_layout, m_popoverContent,
             {.source = (dashboard::registerDashboardTypes(), dashboard::DashboardPresenters::panel()),
              .presenters = &m_dashboardPresenters},
             err) {
    // The light look whatever the desktop's theme: Fusion's own light palette, and Inter.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Has to follow setStyle(), because the palette is asked of whichever style is current.
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setFont(QFont(viewkit::theme::BrandTheme::fontFamily()));
    // A held key's repeats as presses without releases, so the remote screen never sends a key-up
    // in the middle of a held key.
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        input::setDetectableAutoRepeat(x11->display());
    // One function serves both the first value and later changes, so the two roots cannot get
    // different answers.
    const auto signedIn = [this](const std::optional<QString> &userID) {
        m_popoverContent.setSignedIn(userID.has_value());
        m_windowContent.setSignedIn(userID.has_value());
    };
    // Applied once directly, so that a user who is already signed in is shown as such without
    // waiting for a change.
    signedIn(account.userID().value());
    m_userSubscription = account.userID().observe(signedIn);
    // The tray icon follows the session state's device list, not host.state(), which the dashboard
    // presenters use.
    m_tray.follow(hostSession.connectedDevices);
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &m_dashboardShell,
                     [this](Qt::ApplicationState state) {
                         // Changes to the inactive, hidden or suspended state are ignored.
                         // m_dashboardShell is the context object, so the connection ends with it
                         // although qApp lives on.
                         if (state == Qt::ApplicationActive) m_dashboardShell.applicationBecameActive();
                     });
    QObject::connect(&m_updates, &UpdateController::checked, &m_updates,
                     [this](const UpdateCheckOutcome &outcome) { showUpdateOutcome(outcome); });
}

// The result is the text of an error, or no value on success. A missing action counts as an error
// with a fixed text, so the dashboard has something to show.
QCoro::Task<std::optional<QString>> DesktopViews::removePreviousLink(std::stop_token stop) {
    if (!m_actions.removePreviousLink) co_return QStringLiteral("This Mac cannot be moved to this account here.");
    try {
        co_await m_actions.removePreviousLink(stop);
    } catch (const async::Cancelled &) {
        // Cancellation travels on as an exception, so that a stopped operation is not reported to
        // the user as a failed one.
        throw;
    } catch (const std::exception &e) {
        // Other standard exceptions end here as text and do not reach the caller.
        co_return http::describeError(e);
    }
    co_return std::nullopt;
}

void DesktopViews::show() {
    m_tray.show();
}

// The callbacks capture this and host, and copies of the two optional pointers, so what these
// refer to must outlive the header. Where an optional pointer is null, the commands that need it
// are left empty.
dashboard::DashboardHeader::Commands DesktopViews::headerCommands(account::AccountSessionModel &account,
                                                                  host::HostAppModel &host) {
    // Log Out stops the controller side and hosting, then signs out of the identity service (which
    // clears a pending verification and applies the signed-out user); a refusal is shown and the
    // session resumes for the user still signed in.
    auto *commands = m_actions.commands;
    // Turns a member function of HostCommands into an Operation. For example,
    // command(&host::HostCommands::enableStartAtLogin) gives a callable that runs
    // commands->enableStartAtLogin(stop), or an empty one when commands is null.
    const auto command = [commands](QCoro::Task<> (host::HostCommands::*run)(std::stop_token)) -> Operation {
        if (!commands) return {};
        return [commands, run](std::stop_token stop) { return (commands->*run)(std::move(stop)); };
    };
    // Stays empty without a permission coordinator.
    Operation requestScreenCapture;
    if (auto *permissions = m_actions.permissions)
        requestScreenCapture = [permissions](std::stop_token) -> QCoro::Task<> {
            // A plain call with nothing to await; the co_return after it makes the lambda a
            // coroutine, which the Operation type asks for.
            permissions->requestScreenCaptureAccess();
            co_return;
        };
    (void)account;
    return {
        .refreshHostStatus = [&host](std::stop_token stop) { return host.refreshStatus(stop); },
        .refreshHosts = [this](std::stop_token) { return m_remote.refreshHosts(true); },
        .resetControllerForSignOut = [this](std::stop_token) { return m_remote.resetForSignOut(); },
        .signOutHost = [&host](std::stop_token stop) { return host.signOut(stop); },
        .signOutIdentity = [this] { return m_signOut.signOutOfIdentity(); },
        .showSignOutError =
            [this](const QString &text) {
                // Recovery is a coroutine, while this callback returns nothing, so it runs on
                // m_tasks. The text is copied because the reference may not last that long.
                m_tasks.spawn([this, text](std::stop_token stop) { return m_signOut.recover(stop, text); });
            },
        .requestScreenCapture = requestScreenCapture,
        .refreshLocalState = [&host](std::stop_token stop) { return host.refreshLocalState(stop); },
        .requestAccessibility = command(&host::HostCommands::requestAccessibilityAccess),
        .requestEventPosting = command(&host::HostCommands::requestEventPostingAccess),
        .enableStartAtLogin = command(&host::HostCommands::enableStartAtLogin),
        .setKeepMacAwake = commands ? std::function<void(bool)>([commands](bool on) { commands->setKeepMacAwake(on); })
                                    : std::function<void(bool)>(),
        .showRemoteLog = [this] { m_dashboardShell.showRemoteLog(); },
        .deleteAccount = [this] { presentDeleteAccount(&m_tray.popover()); },
        .openUrl = m_actions.openUrl,
        .addUpdateItem = [this](QMenu &menu) { addUpdateItem(menu); },
        .quit = [this] { quitFromMenu(); },
    };
}

// All or nothing: if either pointer is null, the whole struct is left empty, even the commands
// that need only the other one.
dashboard::PermissionOnboarding::Commands DesktopViews::onboardingCommands(host::HostAppModel &host) {
    auto *commands = m_actions.commands;
    auto *permissions = m_actions.permissions;
    if (!commands || !permissions) return {};
    return {
        .grantScreenRecording = [permissions, &host](std::stop_token stop) -> QCoro::Task<> {
            permissions->requestScreenCaptureAccess();
            // The local state is read again after the request, not before, so that a permission
            // already granted by then can show up in it.
            co_await host.refreshLocalState(stop);
        },
        .grantAccessibility = [commands](std::stop_token stop) { return commands->requestAccessibilityAccess(stop); },
        .requestRemoteControl = [commands](std::stop_token stop) { return commands->requestEventPostingAccess(stop); },
        .enableStartAtLogin = [commands](std::stop_token stop) { return commands->enableStartAtLogin(stop); },
        .quitAndReopen = [commands](std::stop_token stop) { return commands->quitAndReopen(stop); },
    };
}

// The sheet's presenter works on the same account model as the two login presenters, so a message
// left by a sign-in could otherwise turn up in the sheet. Clearing therefore comes before
// presenting.
void DesktopViews::presentDeleteAccount(QWindow *parent) {
    m_account.clearMessages();
    m_deleteAccountSheet.present(parent);
}

// Returns before the sign-out is finished, as the work runs on m_tasks. m_signOut reports an error
// through showSignOutError(), which the constructor gave it.
void DesktopViews::signOut() {
    m_tasks.spawn([this](std::stop_token stop) -> QCoro::Task<> { co_await m_signOut.run(stop); });
}

// Does not wait for the user: open() returns at once, and the box deletes itself on closing.
void DesktopViews::showSignOutError(const QString &text) {
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tolvan Remote"), text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QMessageBox::Ok);
    box->open();
}

// Shared by the sign-in menu and the dashboard header. With a permission coordinator the whole
// quit is left to it and m_actions.quit is not called here; without one m_actions.quit must be
// set, as it is called untested.
void DesktopViews::quitFromMenu() {
    // The login watchdog goes first, so that it does not open the application again.
    if (m_actions.permissions)
        m_actions.permissions->quitAndDisableRecovery();
    else
        m_actions.quit();
}

void DesktopViews::addUpdateItem(QMenu &menu) {
    auto *check = menu.addAction(QStringLiteral("Check for Updates…"));
    check->setEnabled(m_updates.canCheckForUpdates());
    // The enabled state read above is only a snapshot; this keeps it current while the menu
    // exists. With the action as context object, the connection goes when the action is deleted.
    QObject::connect(&m_updates, &UpdateController::canCheckForUpdatesChanged, check,
                     [this, check] { check->setEnabled(m_updates.canCheckForUpdates()); });
    QObject::connect(check, &QAction::triggered, &m_updates, [this] { m_updates.checkForUpdates(); });
}

void DesktopViews::fillSignInMenu(QMenu &menu) {
    accountviews::addAccountLegalItems(menu, m_actions.openUrl);
    menu.addSeparator();
    addUpdateItem(menu);
    menu.addSeparator();
    auto *quit = menu.addAction(QStringLiteral("Quit Tolvan Remote"));
    quit->setShortcut(QKeySequence::Quit);
    // Goes through quitFromMenu() and not straight to m_actions.quit, so that quitting while
    // signed out treats the watchdog in the same way.
    QObject::connect(quit, &QAction::triggered, &menu, [this] { quitFromMenu(); });
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

// The box has to outlive this call, hence the heap and WA_DeleteOnClose. The outcome's text is
// shown in either case; only the buttons depend on whether it names a newer release.
void DesktopViews::showUpdateOutcome(const UpdateCheckOutcome &outcome) {
    // A newer release is only announced with its download page: nothing is downloaded or run.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tolvan Remote"), outcome.text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (outcome.newer) {
        auto *open = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        // Only the page is kept, by value, because outcome may be gone when the button is clicked.
        // The box as context object limits the connection to its own lifetime.
        QObject::connect(open, &QPushButton::clicked, box,
                         [this, page = outcome.newer->downloadPage] { m_actions.openUrl(page); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}

// Reached only when signed in. The items' log-out and deletion callbacks are those given to
// m_windowView in the constructor.
void DesktopViews::fillWindowAccountMenu(QMenu &menu) {
    m_windowView.fillAccountMenu(menu);
}

}  // namespace tolvan::shell
