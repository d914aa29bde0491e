#include "shell/dashboard/DashboardSession.h"

#include "controller/RemoteSessionModel.h"

namespace tolvan::dashboard {

const controller::RemoteSessionState &RemoteDashboardSession::state() const {
    return m_model.state();
}
QString RemoteDashboardSession::hostStatusText(const protocol::Uuid &hostID) const {
    return m_model.hostStatusText(hostID);
}
async::Subscription RemoteDashboardSession::holdAvailabilityRefresh(controller::AvailabilityHold kind) {
    return m_model.holdAvailabilityRefresh(kind);
}
QCoro::Task<> RemoteDashboardSession::refreshHosts(bool force) {
    return m_model.refreshHosts(force);
}
QCoro::Task<> RemoteDashboardSession::disconnect() {
    return m_model.disconnect();
}
void RemoteDashboardSession::selectHost(const protocol::Uuid &hostID) {
    m_model.selectHost(hostID);
}
void RemoteDashboardSession::connect() {
    m_model.connect();
}
void RemoteDashboardSession::refreshVideoView() {
    m_model.refreshVideoView();
}

}  // namespace tolvan::dashboard
