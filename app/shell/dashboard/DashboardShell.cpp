#include "shell/dashboard/DashboardShell.h"

namespace tolvan::dashboard {

DashboardShell::DashboardShell(const host::HostAppState &host, DashboardSession &session, Actions actions,
                               QObject *parent)
    : QObject(parent),
      m_host(host),
      m_session(session),
      m_actions(std::move(actions)),
      m_loadingShown(host.isUpdatingPair.value()) {
    // Told before the value is stored: the overlay follows the new value.
    m_subscription = m_host.isUpdatingPair.observe([this](bool updating) {
        if (updating == m_loadingShown) return;
        m_loadingShown = updating;
        emit changed();
    });
}

void DashboardShell::set(bool &field, bool value) {
    if (field == value) return;
    field = value;
    emit changed();
}

void DashboardShell::setShown(bool shown) {
    if (shown == m_shown) return;
    m_shown = shown;
    m_shownTasks.cancel();
    if (!shown) {
        m_availabilityHold = {};
        m_holdsRefresh = false;
        return;
    }
    m_shownTasks.spawn([this](std::stop_token stop) { return refreshWhileShown(std::move(stop)); });
}

QCoro::Task<> DashboardShell::refreshWhileShown(std::stop_token stop) {
    // The local state first; the availability refresh follows, at once and every 5 s.
    if (m_actions.refreshLocalState) co_await m_actions.refreshLocalState(stop);
    if (stop.stop_requested()) co_return;
    m_availabilityHold = m_session.holdAvailabilityRefresh(controller::AvailabilityHold::signedIn);
    m_holdsRefresh = true;
}

void DashboardShell::applicationBecameActive() {
    if (m_actions.refreshLocalState) m_activations.spawn(m_actions.refreshLocalState);
}

void DashboardShell::showRemoteLog() {
    set(m_showsRemoteLog, true);
}
void DashboardShell::closeRemoteLog() {
    set(m_showsRemoteLog, false);
}
}  // namespace tolvan::dashboard
