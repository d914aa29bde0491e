#include "shell/dashboard/DashboardShell.h"

namespace tolvan::dashboard {

DashboardShell::DashboardShell(const host::HostAppState &host, HostsRefresh &refresh, Actions actions, QObject *parent)
    : QObject(parent),
      m_host(host),
      m_refresh(refresh),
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
    if (!shown) {
        m_loop.cancel();
        return;
    }
    if (!m_actions.refreshLocalState) return;
    m_loop.spawn([&refresh = m_refresh, local = m_actions.refreshLocalState](std::stop_token stop) {
        return refresh.runWhileShown(stop, local);
    });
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
