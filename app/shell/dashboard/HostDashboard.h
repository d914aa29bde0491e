#pragma once
#include "async/Clock.h"
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "host/HostAppState.h"
#include "hostsession/SessionState.h"
#include "shell/dashboard/DashboardRules.h"
#include "viewkit/ChangeAnnouncer.h"
#include "viewkit/KeyedListModel.h"
#include "viewkit/NextTurnRefresh.h"
#include "viewkit/theme/PanelLayout.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>

namespace tolvan::dashboard {

// The presenter of the host dashboard's banner, session area and host status card: the rules'
// results as properties that follow every change of the host's state, the view state those
// sections keep (the card's expansion, the copy feedback, the transfer fields the banner reads)
// and the sections' actions. One `changed` signal tells every property. Main thread only.
class HostDashboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    // Host status.
    Q_PROPERTY(QString hostStatusLabel READ hostStatusLabel NOTIFY changed)
    Q_PROPERTY(QColor hostStatusColour READ hostStatusColour NOTIFY changed)
    Q_PROPERTY(QColor hostStatusFill READ hostStatusFill NOTIFY changed)
    Q_PROPERTY(QColor hostStatusBorder READ hostStatusBorder NOTIFY changed)
    // Problem banner.
    Q_PROPERTY(bool bannerShown READ bannerShown NOTIFY changed)
    Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY changed)
    Q_PROPERTY(QString bannerMessage READ bannerMessage NOTIFY changed)  // rich text
    Q_PROPERTY(QString bannerButtonTitle READ bannerButtonTitle NOTIFY changed)
    Q_PROPERTY(bool bannerButtonEnabled READ bannerButtonEnabled NOTIFY changed)
    Q_PROPERTY(QString transferError READ transferError NOTIFY changed)
    Q_PROPERTY(bool showsTransferError READ showsTransferError NOTIFY changed)
    Q_PROPERTY(bool showsTransferConfirmation READ showsTransferConfirmation NOTIFY changed)
    Q_PROPERTY(QString statusNotice READ statusNotice NOTIFY changed)
    Q_PROPERTY(bool showsStatusNotice READ showsStatusNotice NOTIFY changed)
    // Session area.
    Q_PROPERTY(bool deviceConnected READ deviceConnected NOTIFY changed)
    Q_PROPERTY(QString deviceIcon READ deviceIcon NOTIFY changed)
    Q_PROPERTY(QString deviceHeadline READ deviceHeadline NOTIFY changed)
    Q_PROPERTY(QString deviceSubtitle READ deviceSubtitle NOTIFY changed)
    Q_PROPERTY(bool showsInventoryStrip READ showsInventoryStrip NOTIFY changed)
    // Roles: id, title, symbol, value.
    Q_PROPERTY(QAbstractListModel *inventory READ inventory CONSTANT)
    // Host status card.
    Q_PROPERTY(bool macStatusExpanded READ macStatusExpanded NOTIFY changed)
    Q_PROPERTY(QString macStatusChevron READ macStatusChevron NOTIFY changed)
    // Roles: id, symbol, title, showsValue, valueText, valueColour, dotColour, showsEnable,
    // showsCopy, showsUnavailable.
    Q_PROPERTY(QAbstractListModel *statusRows READ statusRowList CONSTANT)
    Q_PROPERTY(QString pairCode READ pairCode NOTIFY changed)
    Q_PROPERTY(bool copiedPairCode READ copiedPairCode NOTIFY changed)
    Q_PROPERTY(QString copySymbol READ copySymbol NOTIFY changed)
    Q_PROPERTY(QString copyHelp READ copyHelp NOTIFY changed)
    Q_PROPERTY(QString copyAccessibilityLabel READ copyAccessibilityLabel NOTIFY changed)
public:
    // Each action starts its operation and returns; outcomes arrive through the host's state.
    struct Actions {
        std::function<void()> restartHosting{};
        std::function<void(const host::ConnectedHostDevice &)> disconnectSession{};
        std::function<void(bool)> setKeepMacAwake{};
        // Puts the pair code on the clipboard as a secret; false when the clipboard refused it.
        std::function<bool(const QString &)> copySecret{};
        // Removes this Mac's link to its previous account; the failure's text, none on success.
        std::function<QCoro::Task<std::optional<QString>>(std::stop_token)> removePreviousLink{};
        std::function<QCoro::Task<>(std::stop_token)> refreshHosts{};  // after a successful removal
    };

    // `state`, `session`, `clock` and `layout` must outlive this.
    HostDashboard(const host::HostAppState &state, const hostsession::SessionState &session, async::Clock &clock,
                  viewkit::theme::PanelLayout &layout, Actions actions, QObject *parent = nullptr);
    ~HostDashboard() override;

    QString hostStatusLabel() const { return m_status.status.label; }
    QColor hostStatusColour() const { return m_status.status.colour; }
    QColor hostStatusFill() const { return badgeFill(m_status.status); }
    QColor hostStatusBorder() const { return badgeBorder(m_status.status); }

    bool bannerShown() const { return m_banner.shown; }
    QString bannerTitle() const { return m_banner.title; }
    QString bannerMessage() const { return m_banner.messageHtml(); }
    bool bannerOffersRemove() const { return m_banner.offersRemove; }
    bool bannerRemoveEnabled() const { return m_banner.removeEnabled; }
    // "Remove" during an ownership conflict (disabled while the removal runs), else "Retry".
    QString bannerButtonTitle() const {
        return m_banner.offersRemove ? QStringLiteral("Remove") : QStringLiteral("Retry");
    }
    bool bannerButtonEnabled() const { return !m_banner.offersRemove || m_banner.removeEnabled; }
    QString transferError() const { return m_banner.transferError.value_or(QString()); }
    bool showsTransferError() const { return m_banner.transferError.has_value(); }
    QString statusNotice() const { return m_notice.value_or(QString()); }
    bool showsStatusNotice() const { return m_notice.has_value(); }

    bool deviceConnected() const { return m_session.deviceConnected; }
    QString deviceIcon() const { return m_session.icon; }
    QString deviceHeadline() const { return m_session.headline; }
    QString deviceSubtitle() const { return m_session.subtitle; }
    bool showsInventoryStrip() const { return m_session.showsStrip; }
    QString displaysValue() const { return m_session.displaysValue; }
    QString desktopsValue() const { return m_session.desktopsValue; }
    QAbstractListModel *inventory() { return &m_inventory; }

    bool macStatusExpanded() const { return m_macStatusExpanded; }
    QString macStatusChevron() const { return chevron(m_macStatusExpanded); }
    const std::vector<StatusRow> &statusRows() const { return m_statusRows; }
    QAbstractListModel *statusRowList() { return &m_statusRowList; }
    QString startAtLoginText() const { return m_status.startAtLogin.text; }
    bool startAtLoginPositive() const { return m_status.startAtLogin.positive; }
    bool keepAwakeOffersEnable() const { return !m_status.keepAwake.has_value(); }
    QString keepAwakeText() const { return m_status.keepAwake ? m_status.keepAwake->text : QString(); }
    bool hasPairCode() const { return m_status.pairCode.has_value(); }
    QString pairCode() const { return m_status.pairCode.value_or(QString()); }
    bool copiedPairCode() const { return m_copiedPairCode; }
    QString copySymbol() const { return dashboard::copySymbol(m_copiedPairCode); }
    QString copyHelp() const { return dashboard::copyHelp(m_copiedPairCode); }
    QString copyAccessibilityLabel() const { return dashboard::copyAccessibilityLabel(pairCode()); }

    // The transfer of this Mac away from its previous account (run by the dashboard shell).
    bool showsTransferConfirmation() const { return m_showsTransferConfirmation; }
    void setShowsTransferConfirmation(bool shows);
    void setTransferring(bool transferring);
    void setTransferError(std::optional<QString> error);

    // The confirmation's "Remove Previous Link": removes the link, then refreshes the Macs; a
    // failure shows in the banner. Either way the banner's "Remove" works again afterwards.
    Q_INVOKABLE void confirmRemovePreviousLink();
    // The confirmation closed by any button.
    Q_INVOKABLE void dismissTransferConfirmation() { setShowsTransferConfirmation(false); }

    // "Retry": restarts hosting.
    Q_INVOKABLE void retry();
    // "Remove": asks for the transfer's confirmation.
    Q_INVOKABLE void remove();
    // The banner's button: "Remove" or "Retry", as it reads.
    Q_INVOKABLE void pressBannerButton();
    // "Stop Session": ends the session of the controller the card shows.
    Q_INVOKABLE void stopSession();
    // "Enable": keeps the Mac awake.
    Q_INVOKABLE void enableKeepAwake();
    // The card's header: collapses or expands its rows; collapsing ends the copy feedback.
    Q_INVOKABLE void toggleMacStatus();
    // Copies the pair code; a successful copy shows the feedback for 2 s from the first copy.
    Q_INVOKABLE void copyPairCode();

    // Writes the shared panel height for the measured content on a screen of `available` height.
    Q_INVOKABLE void measured(double contentHeight, double available);

    static constexpr std::chrono::seconds copyFeedback{2};

signals:
    void changed();

private:
    void update();
    void setCopied(bool copied);

    const host::HostAppState &m_state;
    const hostsession::SessionState &m_sessionState;
    async::Clock &m_clock;
    viewkit::theme::PanelLayout &m_layout;
    Actions m_actions;
    bool m_macStatusExpanded = true;
    bool m_copiedPairCode = false;
    std::optional<async::Clock::TimerId> m_copyTimer;
    bool m_isTransferringMac = false;
    std::optional<QString> m_transferError;
    bool m_showsTransferConfirmation = false;
    StatusCard m_status;
    Banner m_banner;
    std::optional<QString> m_notice;
    SessionArea m_session;
    std::vector<StatusRow> m_statusRows;
    viewkit::KeyedListModel m_statusRowList;
    viewkit::KeyedListModel m_inventory;
    viewkit::ChangeAnnouncer m_announcer{*this, QMetaMethod::fromSignal(&HostDashboard::changed)};
    viewkit::NextTurnRefresh m_refresh{*this, [this] { update(); }};
    async::TaskScope m_tasks;  // last: destroyed first
};

}  // namespace tolvan::dashboard
