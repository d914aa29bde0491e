#pragma once
#include "core/Url.h"
#include "core/Uuid.h"
#include "host/PortMappingRoute.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>

namespace tolvan::host {

// The router port mapping of the host services, as the host runtime uses it. The model owns the
// one instance; it takes one caller at a time. Every operation throws async::Cancelled when
// `stop` stops. Main thread only.
class RouterPortMapping {
public:
    virtual ~RouterPortMapping() = default;

    // Makes or renews this host's mappings and yields the route; throws the mapping's error.
    virtual QCoro::Task<PortMappingRoute> refreshMappings(std::stop_token stop, protocol::Uuid hostDeviceID) = 0;
    // Maps public port 80 for the certificate's issue; throws the mapping's error.
    virtual QCoro::Task<> mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) = 0;
    // The clean-up operations never fail.
    virtual QCoro::Task<> releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) = 0;
    virtual QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) = 0;
    // Forgets the gateway and the mappings, so that the next refresh starts afresh.
    virtual QCoro::Task<> resetMappings(std::stop_token stop) = 0;
    // The HTTPS endpoint this host's public route would have when the router maps nothing: the
    // router's public address as its last refresh named it, else the address the STUN server sees
    // this host at, with the port a mapping of this host takes first. None when neither names an
    // address.
    virtual QCoro::Task<std::optional<protocol::Url>> unmappedEndpoint(std::stop_token stop,
                                                                       protocol::Uuid hostDeviceID) = 0;
};

}  // namespace tolvan::host
