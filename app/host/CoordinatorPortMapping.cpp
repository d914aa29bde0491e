/*
 * Adapts the host's port mapping calls to the router coordinator, translating the device ID and
 * the resulting route between the two sides' types. The other mapping calls hand back the
 * coordinator's own task. Only the endpoint for an unmapped host is put together here: an IPv4
 * address from the coordinator or else from the STUN probe, joined with a port computed from the
 * device ID.
 */
#include "host/CoordinatorPortMapping.h"

#include "hostservices/router/NATPortMappingCoordinator.h"
#include "hostservices/router/StunAddressProbe.h"

#include <QHostAddress>

#include <QUuid>

namespace tolvan::host {
namespace {

QUuid toQUuid(const protocol::Uuid &id) { return QUuid::fromString(QString::fromStdString(id.toString())); }

// A public address worth publishing: a dotted IPv4 address that names a host.
bool isUsable(const QString &address) {
    // Text that is no IP address parses to a null address of unknown protocol, so a host name
    // fails the IPv4 test just as an IPv6 address does; the all-zero address passes it and is
    // ruled out by the second test.
    const QHostAddress parsed(address);
    return parsed.protocol() == QAbstractSocket::IPv4Protocol && parsed != QHostAddress(QHostAddress::AnyIPv4);
}

}  // namespace

CoordinatorPortMapping::CoordinatorPortMapping(
    std::unique_ptr<hostservices::router::NATPortMappingCoordinator> coordinator,
    std::unique_ptr<hostservices::router::StunAddressProbe> stun)
    : m_coordinator(std::move(coordinator)), m_stun(std::move(stun)) {}

// Defaulted here because destroying the two owned objects needs their complete types, which the
// header only forward-declares.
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

QCoro::Task<std::optional<protocol::Url>> CoordinatorPortMapping::unmappedEndpoint(std::stop_token stop,
                                                                                   protocol::Uuid hostDeviceID) {
    // The address the coordinator already knows comes first, which saves a STUN request.
    auto address = m_coordinator->knownPublicIPv4();
    // An unusable address is dropped rather than returned as a failure, so that the probe still
    // gets its turn.
    if (address && !isUsable(*address)) address.reset();
    if (!address && m_stun) address = co_await m_stun->publicIPv4(std::move(stop));
    // Tested again because the address may now be the probe's answer, which has not been checked
    // yet.
    if (!address || !isUsable(*address)) co_return std::nullopt;
    // Needs no router: the port comes from the device ID alone, as the first entry of the set.
    const auto port = hostservices::router::NATPortMappingCoordinator::seededPortSet(toQUuid(hostDeviceID))[0];
    co_return protocol::Url::parse("https://" + address->toStdString() + ":" + std::to_string(port));
}

}  // namespace tolvan::host
