#pragma once
#include "async/AsyncMutex.h"
#include "hostservices/router/GatewayPortMappingClient.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"
#include "hostservices/router/PortMapping.h"
#include "hostservices/router/RouterRoute.h"
#include "hostservices/router/UPnPGatewayClient.h"
#include "hostservices/router/UPnPService.h"

#include <QCoro/QCoroTask>
#include <QUuid>

#include <array>
#include <chrono>
#include <optional>
#include <stop_token>

namespace tolvan::async {
class Clock;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::hostservices::router {

class RouterAccess;

// Keeps the host reachable through the home router: three public mappings (HTTPS to 8443,
// media TCP and UDP to the same ports), port 80 while a certificate is issued, and the removal
// of legacy mappings. UPnP IGD first; PCP / NAT-PMP as the fallback, which stays in use until it
// fails. One caller at a time: every operation holds the coordinator's mutex until it ends.
// Before any traffic the router access is checked; a refused router is a RouterAccessError.
// Main thread only.
class NATPortMappingCoordinator {
public:
    using Result = RouterRoute;
    using MappingError = NATPortMappingCoordinatorError;
    using Service = UPnPService;
    using Mapping = PortMapping;

    static constexpr quint32 kHostLease = 3600;
    static constexpr quint32 kCertificateLease = 180;
    static constexpr auto kRemapAfter = std::chrono::seconds(1200);

    // `access`, `http` and `clock` must outlive the coordinator.
    NATPortMappingCoordinator(const RouterAccess &access, http::HttpClient &http, async::Clock &clock);

    // Fails only with automaticMappingUnavailable (or RouterAccessError, or Cancelled).
    QCoro::Task<Result> refreshMappings(std::stop_token stop, QUuid hostDeviceID);
    QCoro::Task<> mapCertificatePort(std::stop_token stop, QUuid hostDeviceID);
    // Never fail.
    QCoro::Task<> releaseCertificatePort(std::stop_token stop, QUuid hostDeviceID);
    QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, QUuid hostDeviceID);
    QCoro::Task<> resetMappings(std::stop_token stop);
    // Deletes the mappings of the last refresh and port 80 from the router, as the host device
    // they were made for, so that nothing stays open once the host stops, signed in or not;
    // without a refresh that mapped, it sends nothing.
    QCoro::Task<> releaseHostMappings(std::stop_token stop);

    // The offset-0 port set of a host: 20000, 30000 and 40000 plus its seed modulo 8000.
    static std::array<quint16, 3> seededPortSet(const QUuid &hostDeviceID);
    static QString mappingDescription(const QUuid &hostDeviceID);

    bool usesGatewayProtocolFallback() const { return m_usesGatewayProtocolFallback; }
    // The public address the router named during the last refreshMappings() (UPnP's
    // GetExternalIPAddress or NAT-PMP's answer), also when that refresh failed; none when it
    // named none.
    std::optional<QString> knownPublicIPv4() const;
    const std::optional<Result> &lastResult() const { return m_lastResult; }
    UPnPGatewayClient &upnp() { return m_upnp; }
    GatewayPortMappingClient &gatewayPortMapping() { return m_gatewayPortMapping; }

private:
    QCoro::Task<Result> refreshUPnPMappings(std::stop_token stop, QUuid hostDeviceID);
    QCoro::Task<std::array<quint16, 3>> allocatePortSet(std::stop_token stop, QUuid hostDeviceID, QString privateIPv4,
                                                       QString description, Service service);
    // Deletes the router's entry of `mapping` when it carries this host's description and address.
    QCoro::Task<> deleteOwnMapping(std::stop_token stop, Mapping mapping, QString privateIPv4, QString description,
                                   Service service);
    QCoro::Task<QString> privateIPv4For(const Service &service);
    // For the clean-ups, which never fail: the gateway's UPnP service and this host's address
    // toward it, or none when the router cannot be found.
    QCoro::Task<std::optional<std::pair<UPnPService, QString>>> cleanupGateway(std::stop_token stop);

    const RouterAccess &m_access;
    async::Clock &m_clock;
    UPnPGatewayClient m_upnp;
    GatewayPortMappingClient m_gatewayPortMapping;
    std::optional<Result> m_lastResult;
    std::optional<QString> m_upnpPublicIPv4;  // of the last refresh
    QUuid m_lastHostDeviceID;  // whose mappings m_lastResult are
    std::optional<QString> m_lastGateway;
    std::optional<std::chrono::steady_clock::time_point> m_renewAfter;
    bool m_usesGatewayProtocolFallback = false;
    async::AsyncMutex m_mutex;
};

}  // namespace tolvan::hostservices::router
