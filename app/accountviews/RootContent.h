#pragma once
#include "accountviews/AccountLoginPresenter.h"

#include <QObject>
#include <QPointF>

#include <functional>

class QMenu;

namespace tolvan::accountviews {

// What a hosting root (the popover, the controller window) shows for the account: the sign-in
// panel while nobody is signed in, its signed-in content otherwise. Until the signed-in content
// exists it shows the loading overlay and a settings menu. The composition root fills the
// settings menus (native ones).
class RootContent : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(QString panel READ panel NOTIFY signedInChanged)
    Q_PROPERTY(QString settingsLabel READ settingsLabel CONSTANT)
    Q_PROPERTY(tolvan::accountviews::AccountLoginPresenter *login READ login CONSTANT)
public:
    using MenuFiller = std::function<void(QMenu &menu, bool signedIn)>;
    // `login` is the sign-in panel's presenter; without one the root shows the loading overlay.
    explicit RootContent(MenuFiller fillMenu, AccountLoginPresenter *login = nullptr, QObject *parent = nullptr);

    AccountLoginPresenter *login() const { return m_login; }

    bool signedIn() const { return m_signedIn; }
    void setSignedIn(bool signedIn);
    // "signIn" or "signedIn": which panel the root shows.
    QString panel() const { return m_signedIn ? QStringLiteral("signedIn") : QStringLiteral("signIn"); }
    static QString settingsLabel() { return QStringLiteral("Account settings"); }

    // Opens the settings menu with its top-left corner at the global point.
    Q_INVOKABLE void openSettingsMenu(QPointF globalPosition);

signals:
    void signedInChanged();

private:
    MenuFiller m_fillMenu;
    AccountLoginPresenter *m_login;
    bool m_signedIn = false;
};

}  // namespace tolvan::accountviews
