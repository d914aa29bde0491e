/*
 * Builds a desktop client's views over models that are passed in, and routes what the user clicks
 * back to those models. The constructor does most of the work: it creates the presenters, the
 * controller window and the tray, sets the application-wide look, then follows the account's user
 * ID to tell both roots whether someone is signed in. User actions travel through callback structs
 * that call the host, remote and account models. prepareViews() has to run before QML is loaded,
 * and a QApplication must exist before the constructor runs.
 */
#include "shell/ApplicationFace.h"

#include "account/AccountSessionModel.h"
#include "accountviews/AccountMenuItems.h"
#include "accountviews/ViewTypes.h"
#include "controller/RemoteSessionModel.h"
#include "host/HostAppModel.h"
#include "viewer/RemoteSessionInput.h"

#include <QApplication>
#include <QGuiApplication>
#include <QClipboard>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickStyle>
#include <QStyle>
#include <QStyleFactory>

namespace tolvan::shell {

// Qt Quick Controls settles its style when its QML is first loaded, so a call after that has no
// effect.
void prepareViews() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
}

namespace {

// The pair code on the clipboard, marked for clipboard managers as a secret not to keep.
bool copySecret(const QString &text) {
    // setMimeData() takes ownership of this object, so nothing here deletes it. Text and hint
    // share one object because a second setMimeData() would replace the first.
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
    return true;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// Callbacks may name members such as m_dashboardHeader and m_lockKeys because they capture this
// and read the member only when called. The comma expression for m_registered runs the type
// registration during initialisation, then stores true.
ApplicationFace::ApplicationFace(account::AccountSessionModel &account, host::HostAppModel &host,
                                 controller::RemoteSessionModel &remote, UpdateController &updates, Actions actions,
                                 std::FILE *err)
    : m_remote(remote),
      m_updates(updates),
      m_actions(std::move(actions)),
      m_registered((accountviews::registerViewTypes(m_theme, m_styles, m_overlays, m_layout), true)),
      m_popoverLogin(account, QStringLiteral("Tolvan Remote")), m_windowLogin(account, QStringLiteral("Tolvan Remote")),
      m_popoverContent([this](QMenu &menu, bool) { fillSignInMenu(menu); }, &m_popoverLogin),
      m_windowContent(
          [this](QMenu &menu, bool signedIn) {
              // Decided each time the menu is filled, from the flag passed in. The popover's
              // callback above ignores its flag and gives the sign-in menu in either state.
              if (signedIn) fillWindowAccountMenu(menu);
              else fillSignInMenu(menu);
          },
          &m_windowLogin),
      m_windowSession(remote), m_pickerSession(remote),
      m_windowView(m_windowSession, {account.userID(), account.email()}, m_viewerClock,
                   std::make_shared<viewer::RemoteSessionInput>(remote),
                   {.logOut = [this] { m_dashboardHeader.logOut(); },
                    .capsLockState = [this] { return m_lockKeys.capsLock(); }}),
      m_picker(m_pickerSession, true, m_viewerClock),
      m_window(m_engine, m_layout, m_windowContent, &m_windowView, &m_picker), m_tray(m_engine, m_layout, m_popoverContent, err),
      m_dashboard(
          host.state(), m_clock, m_layout,
          {.restartHosting =
               [this, &host] { m_tasks.spawn([&host](std::stop_token stop) { return host.restartHosting(stop); }); },
           .disconnectSession = {},
           .setKeepMacAwake = {},
           .copySecret = copySecret}),
      m_dashboardHeader(
          host.state(), [&account] { return account.email().value(); }, headerCommands(account, host)) {
    // The light look whatever the desktop's theme: Fusion's own light palette, and Inter.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Asked of the style just set; before setStyle() this would give the previous style's palette.
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setFont(QFont(accountviews::BrandTheme::fontFamily()));
    // A held key's repeats as presses without releases, so the remote screen never sends a key-up
    // in the middle of a held key.
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        input::setDetectableAutoRepeat(x11->display());
    const auto signedIn = [this](const std::optional<QString> &userID) {
        m_popoverContent.setSignedIn(userID.has_value());
        m_windowContent.setSignedIn(userID.has_value());
    };
    // The current value is applied by hand, so the content is right before the user ID first
    // changes.
    signedIn(account.userID().value());
    m_userSubscription = account.userID().observe(signedIn);
    m_tray.follow(host.state().connectedDevices);
    // Without a root object the presenters are not handed over and construction goes on. The casts
    // store each one as a plain QObject pointer, which QML can bind to.
    if (auto *root = m_tray.popover().rootObject()) {
        root->setProperty("dashboard", QVariant::fromValue(static_cast<QObject *>(&m_dashboard)));
        root->setProperty("dashboardHeader", QVariant::fromValue(static_cast<QObject *>(&m_dashboardHeader)));
    }
    QObject::connect(&m_updates, &UpdateController::checked, &m_updates,
                     [this](const UpdateCheckOutcome &outcome) { showUpdateOutcome(outcome); });
}

void ApplicationFace::show() {
    m_tray.show();
}

// The callbacks hold account and host by reference, so both must outlive the header that keeps
// them. The calls on m_remote drop the stop token, so a stop request does not reach the remote
// model through them; the host's operations receive it.
dashboard::DashboardHeader::Commands ApplicationFace::headerCommands(account::AccountSessionModel &account,
                                                                     host::HostAppModel &host) {
    // The controller side and hosting stop before the identity service signs out; the account
    // model's own sign-out of the identity service ignores a failure, so none is shown.
    return {
        .refreshHostStatus = [&host](std::stop_token stop) { return host.refreshStatus(stop); },
        .refreshHosts = [this](std::stop_token) { return m_remote.refreshHosts(true); },
        .resetControllerForSignOut = [this](std::stop_token) { return m_remote.resetForSignOut(); },
        .signOutHost = [&host](std::stop_token stop) { return host.signOut(stop); },
        .signOutIdentity =
            [&account] {
                account.signOut();
                return std::optional<QString>();
            },
        .finishSignOut =
            [&account] {
                account.clearPendingVerification();
                account.applyCurrentUser();
            },
        .refreshLocalState = [&host](std::stop_token stop) { return host.refreshLocalState(stop); },
        .openUrl = m_actions.openUrl,
        .addUpdateItem = [this](QMenu &menu) { addUpdateItem(menu); },
        .quit = m_actions.quit,
    };
}

void ApplicationFace::addUpdateItem(QMenu &menu) {
    auto *check = menu.addAction(QStringLiteral("Check for Updates…"));
    check->setEnabled(m_updates.canCheckForUpdates());
    // The action is the context object, so this connection ends when the action is deleted and no
    // later change touches it.
    QObject::connect(&m_updates, &UpdateController::canCheckForUpdatesChanged, check,
                     [this, check] { check->setEnabled(m_updates.canCheckForUpdates()); });
    QObject::connect(check, &QAction::triggered, &m_updates, [this] { m_updates.checkForUpdates(); });
}

void ApplicationFace::fillSignInMenu(QMenu &menu) {
    accountviews::addAccountLegalItems(menu, m_actions.openUrl);
    menu.addSeparator();
    addUpdateItem(menu);
    menu.addSeparator();
    auto *quit = menu.addAction(QStringLiteral("Quit Tolvan Remote"));
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &menu, [this] { m_actions.quit(); });
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

// The box is on the heap because it outlives this call: open() returns at once, and
// WA_DeleteOnClose frees the box when it closes.
void ApplicationFace::showUpdateOutcome(const UpdateCheckOutcome &outcome) {
    // A newer release is only announced with its download page: nothing is downloaded or run.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tolvan Remote"), outcome.text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (outcome.newer) {
        auto *open = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        // The page is copied into the handler, since outcome is a reference that may be gone by
        // the time of the click.
        QObject::connect(open, &QPushButton::clicked, box,
                         [this, page = outcome.newer->downloadPage] { m_actions.openUrl(page); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}

void ApplicationFace::fillWindowAccountMenu(QMenu &menu) {
    // The account-deletion sheet does not exist yet: its item stays disabled.
    m_windowView.fillAccountMenu(menu);
}

}  // namespace tolvan::shell
