#pragma once
#include "hostservices/HostServiceControl.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::host {

// The host services' public route as the start-up pipeline drives it: the Caddy TLS route, the
// check of Caddy's certificate and the media server's public route. The implementation is
// HostServicesPublicRoute over the layers of app/hostservices. Main thread only.
class PublicRoute {
public:
    virtual ~PublicRoute() = default;

    // Makes Caddy serve `publicURL` ("https://<dotted quad>:<port>"), with `revision` (an
    // upper-case UUID) in its revision header when it loads; throws the route's error.
    virtual QCoro::Task<> ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                           std::optional<std::string> revision) = 0;
    // Whether the certificate for `host` is missing or expires within `within`. Never fails.
    virtual bool caddyCertificateNeedsRenewal(const std::string &host, std::chrono::seconds within) = 0;
    // Moves the media server to this public route and waits until it answers. `precondition` is
    // checked under the agent's serialisation right before the command; what it throws ends the
    // call unsent. Throws the route's or the agent's error.
    virtual QCoro::Task<> applyHostServicesRoute(std::stop_token stop, QString publicIPv4, QString privateIPv4,
                                                 std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                                 hostservices::HostServiceControl::CommandPrecondition precondition) = 0;
};

}  // namespace tolvan::host
