/*
 * Declares the port mapping that the host uses through its abstract interface, backed by a
 * coordinator and a STUN probe. Both are handed over at construction and live as long as this
 * object, so a task still running in either must end before it is destroyed.
 */
#pragma once
#include "host/RouterPortMapping.h"

#include <memory>

namespace tolvan::hostservices::router {
class NATPortMappingCoordinator;
class StunAddressProbe;
}

namespace tolvan::host {

// The router port mapping over the host services' mapping coordinator and the STUN server's
// probe, which it owns.
class CoordinatorPortMapping final : public RouterPortMapping {
public:
    CoordinatorPortMapping(std::unique_ptr<hostservices::router::NATPortMappingCoordinator> coordinator,
                           std::unique_ptr<hostservices::router::StunAddressProbe> stun);
    ~CoordinatorPortMapping() override;

    QCoro::Task<PortMappingRoute> refreshMappings(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> resetMappings(std::stop_token stop) override;
    // Yields no URL when neither the coordinator nor the probe has a usable IPv4 address.
    QCoro::Task<std::optional<protocol::Url>> unmappedEndpoint(std::stop_token stop,
                                                               protocol::Uuid hostDeviceID) override;

private:
    // Must not be null: every operation uses it unchecked.
    std::unique_ptr<hostservices::router::NATPortMappingCoordinator> m_coordinator;
    // May be null; the unmapped endpoint then depends on the coordinator's known address alone.
    std::unique_ptr<hostservices::router::StunAddressProbe> m_stun;
};

}  // namespace tolvan::host
