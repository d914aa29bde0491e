#include "host/CoordinatorPortMapping.h"

#include "hostservices/router/NATPortMappingCoordinator.h"

#include <QUuid>

namespace tolvan::host {
namespace {

QUuid toQUuid(const protocol::Uuid &id) { return QUuid::fromString(QString::fromStdString(id.toString())); }

}  // namespace

CoordinatorPortMapping::CoordinatorPortMapping(
    std::unique_ptr<hostservices::router::NATPortMappingCoordinator> coordinator)
    : m_coordinator(std::move(coordinator)) {}

CoordinatorPortMapping::~CoordinatorPortMapping() = default;

QCoro::Task<PortMappingRoute> CoordinatorPortMapping::refreshMappings(std::stop_token stop,
                                                                      protocol::Uuid hostDeviceID) {
    const auto route = co_await m_coordinator->refreshMappings(std::move(stop), toQUuid(hostDeviceID));
    co_return PortMappingRoute{route.publicIPv4,     route.privateIPv4,    route.httpsPort,
                               route.liveKitTCPPort, route.liveKitUDPPort, route.refreshedRoutes};
}

QCoro::Task<> CoordinatorPortMapping::mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) {
    return m_coordinator->mapCertificatePort(std::move(stop), toQUuid(hostDeviceID));
}

QCoro::Task<> CoordinatorPortMapping::releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) {
    return m_coordinator->releaseCertificatePort(std::move(stop), toQUuid(hostDeviceID));
}

QCoro::Task<> CoordinatorPortMapping::removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) {
    return m_coordinator->removeLegacyHTTPSMapping(std::move(stop), toQUuid(hostDeviceID));
}

QCoro::Task<> CoordinatorPortMapping::resetMappings(std::stop_token stop) {
    return m_coordinator->resetMappings(std::move(stop));
}

}  // namespace tolvan::host
