#pragma once
#include "host/RouterPortMapping.h"

#include <memory>

namespace tolvan::hostservices::router {
class NATPortMappingCoordinator;
}

namespace tolvan::host {

// The router port mapping over the host services' mapping coordinator, which it owns.
class CoordinatorPortMapping final : public RouterPortMapping {
public:
    explicit CoordinatorPortMapping(std::unique_ptr<hostservices::router::NATPortMappingCoordinator> coordinator);
    ~CoordinatorPortMapping() override;

    QCoro::Task<PortMappingRoute> refreshMappings(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> resetMappings(std::stop_token stop) override;

private:
    std::unique_ptr<hostservices::router::NATPortMappingCoordinator> m_coordinator;
};

}  // namespace tolvan::host
