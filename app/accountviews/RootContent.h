#pragma once
#include <QObject>
#include <QPointF>

#include <functional>

class QMenu;

namespace tolvan::accountviews {

// What a hosting root (the popover, the controller window) shows for the account: the sign-in
// panel while nobody is signed in, its signed-in content otherwise. Until those panels exist
// each shows the loading overlay and a settings menu, which the composition root fills (the
// menu itself is a native one).
class RootContent : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(QString panel READ panel NOTIFY signedInChanged)
    Q_PROPERTY(QString settingsLabel READ settingsLabel CONSTANT)
public:
    using MenuFiller = std::function<void(QMenu &menu, bool signedIn)>;
    explicit RootContent(MenuFiller fillMenu, QObject *parent = nullptr);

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
    bool m_signedIn = false;
};

}  // namespace tolvan::accountviews
