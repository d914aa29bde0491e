#include "shell/dashboard/HostDashboard.h"

#include <QPointer>

namespace tolvan::dashboard {

HostDashboard::HostDashboard(const host::HostAppState &state, const hostsession::SessionState &session,
                             async::Clock &clock, viewkit::theme::PanelLayout &layout, Actions actions, QObject *parent)
    : QObject(parent),
      m_state(state),
      m_sessionState(session),
      m_clock(clock),
      m_layout(layout),
      m_actions(std::move(actions)),
      m_statusRowList({"symbol", "title", "showsValue", "valueText", "valueColour", "dotColour", "showsEnable",
                       "showsCopy", "showsUnavailable"}),
      m_inventory({"title", "symbol", "value"}) {
    update();
    m_refresh.follow(m_state.changed);
    m_refresh.follow(m_sessionState.changed);
}

HostDashboard::~HostDashboard() {
    if (m_copyTimer) m_clock.cancelTimer(*m_copyTimer);
}

void HostDashboard::update() {
    // A failed removal's line is the banner's, and goes with it.
    if (!m_state.hasServiceError.value()) m_transferError.reset();
    m_status = statusCard(m_state, m_sessionState);
    m_banner = banner(m_state, m_sessionState, m_isTransferringMac, m_transferError);
    m_notice = dashboard::statusNotice(m_state, m_banner);
    m_session = sessionArea(m_state, m_sessionState);
    m_statusRows = dashboard::statusRows(m_status);
    std::vector<viewkit::KeyedListModel::Row> rows;
    for (const auto &row : m_statusRows) {
        using Trailing = StatusRow::Trailing;
        rows.push_back({row.key,
                        {row.symbol, row.title, row.trailing == Trailing::value, row.valueText, row.valueColour,
                         row.dotColour, row.trailing == Trailing::enableButton, row.trailing == Trailing::copyButton,
                         row.trailing == Trailing::unavailable}});
    }
    m_statusRowList.setRows(std::move(rows));
    std::vector<viewkit::KeyedListModel::Row> figures;
    for (const auto &figure : inventoryFigures(m_session))
        figures.push_back({figure.key, {figure.title, figure.symbol, figure.value}});
    m_inventory.setRows(std::move(figures));
    m_announcer.announce();
}

void HostDashboard::measured(double contentHeight, double available) {
    if (const auto height = panelHeight(contentHeight, available)) m_layout.setHeight(*height);
}

void HostDashboard::setShowsTransferConfirmation(bool shows) {
    m_showsTransferConfirmation = shows;
    m_announcer.announce();
}

void HostDashboard::setTransferring(bool transferring) {
    m_isTransferringMac = transferring;
    update();
}

void HostDashboard::setTransferError(std::optional<QString> error) {
    m_transferError = std::move(error);
    update();
}

void HostDashboard::confirmRemovePreviousLink() {
    setShowsTransferConfirmation(false);
    if (!m_actions.removePreviousLink || m_isTransferringMac) return;
    m_isTransferringMac = true;
    m_transferError.reset();
    update();
    m_tasks.spawn([self = QPointer(this)](std::stop_token stop) -> QCoro::Task<> {
        std::optional<QString> failure;
        try {
            failure = co_await self->m_actions.removePreviousLink(stop);
        } catch (...) {
            // Ended by a sign-out or another user meanwhile: "Remove" works again.
            if (self) self->setTransferring(false);
            throw;
        }
        if (!self) co_return;
        if (failure) {
            self->m_transferError = failure;
        } else if (self->m_actions.refreshHosts) {
            auto refresh = self->m_actions.refreshHosts;
            co_await refresh(stop);
            if (!self) co_return;
        }
        self->m_isTransferringMac = false;
        self->update();
    });
}

void HostDashboard::retry() {
    if (m_actions.restartHosting) m_actions.restartHosting();
}

void HostDashboard::remove() {
    if (m_banner.offersRemove && m_banner.removeEnabled) setShowsTransferConfirmation(true);
}

void HostDashboard::pressBannerButton() {
    if (m_banner.offersRemove)
        remove();
    else
        retry();
}

void HostDashboard::stopSession() {
    if (m_session.device && m_actions.disconnectSession) m_actions.disconnectSession(*m_session.device);
}

void HostDashboard::enableKeepAwake() {
    if (m_actions.setKeepMacAwake) m_actions.setKeepMacAwake(true);
}

void HostDashboard::toggleMacStatus() {
    m_macStatusExpanded = !m_macStatusExpanded;
    if (!m_macStatusExpanded) setCopied(false);
    m_announcer.announce();
}

void HostDashboard::copyPairCode() {
    if (!m_status.pairCode || !m_macStatusExpanded) return;
    const bool copied = m_actions.copySecret && m_actions.copySecret(*m_status.pairCode);
    if (copied && m_copiedPairCode) return;  // the feedback runs from the first copy
    setCopied(copied);
    if (copied)
        m_copyTimer = m_clock.startTimer(copyFeedback, [this] {
            m_copyTimer.reset();
            setCopied(false);
        });
}

void HostDashboard::setCopied(bool copied) {
    if (!copied && m_copyTimer) {
        m_clock.cancelTimer(*m_copyTimer);
        m_copyTimer.reset();
    }
    if (m_copiedPairCode == copied) return;
    m_copiedPairCode = copied;
    m_announcer.announce();
}

}  // namespace tolvan::dashboard
