#pragma once
#include "accountviews/AccountLoginPresenter.h"

#include <QtQml/qqmlregistration.h>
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
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(Panel panel READ panel NOTIFY signedInChanged)
    Q_PROPERTY(bool showsSignInPanel READ showsSignInPanel NOTIFY signedInChanged)
    Q_PROPERTY(bool showsPendingPanel READ showsPendingPanel NOTIFY signedInChanged)
    Q_PROPERTY(QString settingsLabel READ settingsLabel CONSTANT)
    Q_PROPERTY(tolvan::accountviews::AccountLoginPresenter *login READ login CONSTANT)
public:
    // Which panel the root shows for the account.
    enum class Panel { SignIn, SignedIn };
    Q_ENUM(Panel)
    using MenuFiller = std::function<void(QMenu &menu, bool signedIn)>;
    // `login` is the sign-in panel's presenter; without one the root shows the loading overlay.
    explicit RootContent(MenuFiller fillMenu, AccountLoginPresenter *login = nullptr, QObject *parent = nullptr);

    AccountLoginPresenter *login() const { return m_login; }

    bool signedIn() const { return m_signedIn; }
    void setSignedIn(bool signedIn);
    Panel panel() const { return m_signedIn ? Panel::SignedIn : Panel::SignIn; }
    // Nobody signed in: the sign-in panel when there is a presenter for it, else the loading
    // layer with the settings menu.
    bool showsSignInPanel() const { return !m_signedIn && m_login; }
    bool showsPendingPanel() const { return !m_signedIn && !m_login; }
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
