#pragma once
#include "async/TaskScope.h"
#include "host/HostAppState.h"

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stop_token>

class QMenu;

namespace tolvan::dashboard {

// The dashboard's header: the refresh of every status it shows and the account settings menu
// (account, permissions, keep awake, remote log, legal links, account deletion, network support,
// updates, quit, version). The tasks it starts belong to it, not to the view: closing the popover
// cancels none of them. Main thread only.
class DashboardHeader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool isRefreshingStatus READ isRefreshingStatus NOTIFY isRefreshingStatusChanged)
    // The refresh button, disabled and dimmed while a refresh runs.
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY isRefreshingStatusChanged)
    Q_PROPERTY(double refreshOpacity READ refreshOpacity NOTIFY isRefreshingStatusChanged)
    Q_PROPERTY(QString refreshLabel READ refreshLabel CONSTANT)
    Q_PROPERTY(QString settingsLabel READ settingsLabel CONSTANT)
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    // What the header runs. An operation or action left empty leaves its item disabled.
    struct Commands {
        Operation refreshHostStatus{};  // the host's status
        Operation refreshHosts{};       // the account's Macs, forced
        // Sign-out, in this order: the controller side, the host side, then the identity service,
        // whose failure (already as the text to show) ends the sign-out with that text shown.
        Operation resetControllerForSignOut{};
        Operation signOutHost{};
        std::function<std::optional<QString>()> signOutIdentity{};
        std::function<void()> finishSignOut{};  // clears a pending verification, applies the signed-out user
        std::function<void(const QString &)> showSignOutError{};
        // Permissions: each asks for one; the screen recording request is followed by a refresh of
        // the local state.
        Operation requestScreenCapture{};
        Operation refreshLocalState{};
        Operation requestAccessibility{};
        Operation requestEventPosting{};
        Operation enableStartAtLogin{};
        std::function<void(bool)> setKeepMacAwake{};
        std::function<void()> showRemoteLog{};
        std::function<void()> deleteAccount{};  // clears the account's messages, then opens the sheet
        std::function<void(const QUrl &)> openUrl{};
        std::function<void(QMenu &)> addUpdateItem{};
        std::function<void()> quit{};
    };

    // `state` must outlive this; `email` gives the signed-in account's address.
    DashboardHeader(const host::HostAppState &state, std::function<std::optional<QString>()> email, Commands commands,
                    QObject *parent = nullptr);

    bool isRefreshingStatus() const { return m_isRefreshingStatus; }
    bool refreshEnabled() const { return !m_isRefreshingStatus; }
    double refreshOpacity() const;
    static QString refreshLabel() { return QStringLiteral("Refresh all status"); }
    static QString settingsLabel() { return QStringLiteral("Account settings"); }

    // Refreshes the host's status and the Macs at once; a second press while it runs does nothing.
    Q_INVOKABLE void refreshAllStatus();
    // Signs out: controller, host, identity service.
    Q_INVOKABLE void logOut();
    // Opens the settings menu with its top-left corner at the global point.
    Q_INVOKABLE void openSettingsMenu(QPointF globalPosition);

    // Fills `menu` with the settings menu's items for the current state.
    void fillSettingsMenu(QMenu &menu);

    static QString networkSupportText() {
        return QStringLiteral("Network support: UPnP IGD v1/v2, PCP, NAT-PMP, Direct ICE/STUN");
    }

signals:
    void isRefreshingStatusChanged();

private:
    QCoro::Task<> runRefresh(std::stop_token stop);
    QCoro::Task<> runLogOut(std::stop_token stop);
    void setRefreshing(bool refreshing);
    void addPermissionItems(QMenu &menu);

    const host::HostAppState &m_state;
    std::function<std::optional<QString>()> m_email;
    Commands m_commands;
    bool m_isRefreshingStatus = false;
    async::TaskScope m_tasks;
};

}  // namespace tolvan::dashboard
