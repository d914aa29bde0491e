#include "shell/ApplicationFace.h"

#include "account/AccountSessionModel.h"
#include "accountviews/AccountMenuItems.h"
#include "accountviews/ViewTypes.h"
#include "host/HostAppModel.h"

#include <QApplication>
#include <QMenu>
#include <QQuickStyle>

namespace tolvan::shell {

void prepareViews() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

ApplicationFace::ApplicationFace(account::AccountSessionModel &account, const host::HostAppModel &host,
                                 Actions actions, std::FILE *err)
    : m_actions(std::move(actions)),
      m_registered((accountviews::registerViewTypes(m_theme, m_styles, m_overlays, m_layout), true)),
      m_popoverContent([this](QMenu &menu, bool) { fillSignInMenu(menu); }),
      m_windowContent([this](QMenu &menu, bool signedIn) {
          if (signedIn) fillWindowAccountMenu(menu);
          else fillSignInMenu(menu);
      }),
      m_window(m_engine, m_layout, m_windowContent), m_tray(m_engine, m_layout, m_popoverContent, err) {
    QApplication::setFont(QFont(accountviews::BrandTheme::fontFamily()));
    const auto signedIn = [this](const std::optional<QString> &userID) {
        m_popoverContent.setSignedIn(userID.has_value());
        m_windowContent.setSignedIn(userID.has_value());
    };
    signedIn(account.userID().value());
    m_userSubscription = account.userID().observe(signedIn);
    // The connected devices replay their current value at once.
    m_devicesSubscription = host.state().connectedDevices.observe(
        [this](const auto &devices) { m_tray.setConnected(!devices.empty()); });
}

void ApplicationFace::show() { m_tray.show(); }

void ApplicationFace::fillSignInMenu(QMenu &menu) {
    accountviews::addAccountLegalItems(menu, m_actions.openUrl);
    menu.addSeparator();
    // The update check exists once an update feed is configured.
    menu.addAction(QStringLiteral("Check for Updates…"))->setEnabled(false);
    menu.addSeparator();
    auto *quit = menu.addAction(QStringLiteral("Quit Tolvan Remote"));
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &menu, [this] { m_actions.quit(); });
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

void ApplicationFace::fillWindowAccountMenu(QMenu &menu) {
    // The account-deletion sheet does not exist yet: the item stays disabled.
    accountviews::addAccountMenuItems(menu, {});
    accountviews::addAccountVersionItem(menu);
}

}  // namespace tolvan::shell
