#pragma once
#include "host/PublicRoute.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::host {

// The host services' public route for the host runtime's tests: answers as scripted and records
// every call as "caddy <url> <revision or 'none'>", "renewal <host>" or
// "route <public> <private> <tcp> <udp>". A route command checks its precondition first, as the
// agent supervisor does, and is not recorded when the precondition throws.
class RecordingPublicRoute final : public PublicRoute {
public:
    std::vector<std::string> calls;
    bool needsRenewal = false;
    // The answer to the question for a margin of 0 (whether the certificate is missing), which
    // is not recorded; none: the certificate is there.
    std::function<bool()> certificateMissing;
    // Scripted failures, each used by the next calls until cleared.
    std::optional<std::exception_ptr> caddyFailure;
    std::optional<std::exception_ptr> routeFailure;
    // Runs when the route command is called, before its precondition is checked.
    std::function<void()> onRouteCommand;

    QCoro::Task<> ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                   std::optional<std::string> revision) override;
    bool caddyCertificateNeedsRenewal(const std::string &host, std::chrono::seconds within) override;
    QCoro::Task<> applyHostServicesRoute(std::stop_token stop, QString publicIPv4, QString privateIPv4,
                                         std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                         hostservices::HostServiceControl::CommandPrecondition precondition) override;
};

}  // namespace tolvan::host
