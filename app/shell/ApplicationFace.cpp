#include "shell/ApplicationFace.h"

#include "account/AccountSessionModel.h"
#include "accountviews/AccountMenuItems.h"
#include "accountviews/ViewTypes.h"
#include "host/HostAppModel.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickStyle>
#include <QStyle>
#include <QStyleFactory>

namespace tolvan::shell {

void prepareViews() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

ApplicationFace::ApplicationFace(account::AccountSessionModel &account, const host::HostAppModel &host,
                                 UpdateController &updates, Actions actions, std::FILE *err)
    : m_updates(updates), m_actions(std::move(actions)),
      m_registered((accountviews::registerViewTypes(m_theme, m_styles, m_overlays, m_layout), true)),
      m_popoverLogin(account, QStringLiteral("Tolvan Remote")), m_windowLogin(account, QStringLiteral("Tolvan Remote")),
      m_popoverContent([this](QMenu &menu, bool) { fillSignInMenu(menu); }, &m_popoverLogin),
      m_windowContent(
          [this](QMenu &menu, bool signedIn) {
              if (signedIn) fillWindowAccountMenu(menu);
              else fillSignInMenu(menu);
          },
          &m_windowLogin),
      m_window(m_engine, m_layout, m_windowContent), m_tray(m_engine, m_layout, m_popoverContent, err) {
    // The light look whatever the desktop's theme: Fusion's own light palette, and Inter.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QApplication::setFont(QFont(accountviews::BrandTheme::fontFamily()));
    const auto signedIn = [this](const std::optional<QString> &userID) {
        m_popoverContent.setSignedIn(userID.has_value());
        m_windowContent.setSignedIn(userID.has_value());
    };
    signedIn(account.userID().value());
    m_userSubscription = account.userID().observe(signedIn);
    m_tray.follow(host.state().connectedDevices);
    QObject::connect(&m_updates, &UpdateController::checked, &m_updates,
                     [this](const UpdateCheckOutcome &outcome) { showUpdateOutcome(outcome); });
}

void ApplicationFace::show() { m_tray.show(); }

void ApplicationFace::fillSignInMenu(QMenu &menu) {
    accountviews::addAccountLegalItems(menu, m_actions.openUrl);
    menu.addSeparator();
    auto *check = menu.addAction(QStringLiteral("Check for Updates…"));
    check->setEnabled(m_updates.canCheckForUpdates());
    QObject::connect(&m_updates, &UpdateController::canCheckForUpdatesChanged, check,
                     [this, check] { check->setEnabled(m_updates.canCheckForUpdates()); });
    QObject::connect(check, &QAction::triggered, &m_updates, [this] { m_updates.checkForUpdates(); });
    menu.addSeparator();
    auto *quit = menu.addAction(QStringLiteral("Quit Tolvan Remote"));
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &menu, [this] { m_actions.quit(); });
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

void ApplicationFace::showUpdateOutcome(const UpdateCheckOutcome &outcome) {
    // A newer release is only announced with its download page: nothing is downloaded or run.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tolvan Remote"), outcome.text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (outcome.newer) {
        auto *open = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        QObject::connect(open, &QPushButton::clicked, box,
                         [this, page = outcome.newer->downloadPage] { m_actions.openUrl(page); });
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}

void ApplicationFace::fillWindowAccountMenu(QMenu &menu) {
    // The account-deletion sheet does not exist yet: the item stays disabled.
    accountviews::addAccountMenuItems(menu, {});
    accountviews::addAccountVersionItem(menu);
}

}  // namespace tolvan::shell
