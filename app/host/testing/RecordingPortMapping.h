#pragma once
#include "host/RouterPortMapping.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::host {

// Router port mapping that answers with `route` (or throws `failure`) and records every call as
// "refresh", "mapCertificatePort", "releaseCertificatePort", "removeLegacyHTTPSMapping" or "reset".
class RecordingPortMapping final : public RouterPortMapping {
public:
    PortMappingRoute route{"203.0.113.7", "192.168.1.20", 20443, 30443, 40443, true};
    std::optional<std::exception_ptr> failure;  // of refreshMappings and mapCertificatePort
    std::optional<protocol::Url> unmapped;  // what unmappedEndpoint() gives
    std::vector<std::string> calls;

    QCoro::Task<PortMappingRoute> refreshMappings(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) override;
    QCoro::Task<> resetMappings(std::stop_token stop) override;
    // Recorded as "unmappedEndpoint".
    QCoro::Task<std::optional<protocol::Url>> unmappedEndpoint(std::stop_token stop,
                                                               protocol::Uuid hostDeviceID) override;
};

}  // namespace tolvan::host
