#pragma once
#include "accountviews/RootContent.h"
#include "async/Observable.h"
#include "host/ConnectedHostDevice.h"

#include <QObject>
#include <QQuickView>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdio>
#include <vector>

namespace tolvan::viewkit::theme {
class PanelLayout;
}

namespace tolvan::shell::tray {

// The tray item and its popover: a click on the icon toggles the popover, a frameless window
// panelWidth wide and as tall as the shared panel height, placed by the icon; nothing else
// closes it. On a display without a tray host it says so once on `err` and shows the popover
// as a normal window, so that the application stays usable. While it shows, it follows the
// panel height (the dashboard measures itself after sign-in). Main thread only.
class TrayItem : public QObject {
    Q_OBJECT
public:
    // What the popover shows to a signed-in user: the panel's file, made with `presenters` as
    // its one property `presenters`.
    struct SignedInPanel {
        QUrl source;
        QObject *presenters = nullptr;
    };

    // `engine`, `layout`, `content` and the signed-in panel's presenters must outlive the item.
    TrayItem(QQmlEngine &engine, viewkit::theme::PanelLayout &layout, accountviews::RootContent &content,
             SignedInPanel signedIn, std::FILE *err, QObject *parent = nullptr);
    ~TrayItem() override;

    // Shows the icon, or, without a tray host, the popover as a window.
    void show();
    // The icon shows the connected image while `devices` (the host's connected controllers) is
    // not empty, from its current value on; `devices` must outlive the item.
    void follow(const async::Published<std::vector<host::ConnectedHostDevice>> &devices);
    void setConnected(bool connected);
    bool connected() const { return m_connected; }
    void togglePopover();
    bool popoverShown() const { return m_popover.isVisible(); }
    QQuickView &popover() { return m_popover; }
    QSystemTrayIcon &icon() { return m_icon; }

    // The popover's window title, which tells it apart from the application's other windows.
    static QString popoverTitle() { return QStringLiteral("Tolvan Remote Panel"); }

private:
    void showPopover();
    // Sizes the popover to the panel height; the frameless one is placed by the icon again.
    void fitPopover();

    viewkit::theme::PanelLayout &m_layout;
    std::FILE *m_err;
    QSystemTrayIcon m_icon;
    QQuickView m_popover;
    bool m_connected = false;
    async::Subscription m_devicesSubscription;
    bool m_announceFrame = false;  // the next frame of the popover is its first after showing
};

}  // namespace tolvan::shell::tray
