/*
 * Records route commands as text and fails them on request. A stop requested beforehand throws
 * before anything is logged, so the log holds only commands that got past that check.
 */
#include "host/testing/RecordingPublicRoute.h"

#include "async/Cancelled.h"

namespace tolvan::host {

QCoro::Task<> RecordingPublicRoute::ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                                     std::optional<std::string> revision) {
    if (stop.stop_requested()) throw async::Cancelled();
    calls.push_back("caddy " + publicURL + " " + revision.value_or("none"));
    if (caddyFailure) std::rethrow_exception(*caddyFailure);
    co_return;
}

bool RecordingPublicRoute::caddyCertificateNeedsRenewal(const std::string &host, std::chrono::seconds within) {
    // A margin of zero asks whether the certificate is missing now: the test's callback answers,
    // false if none is set, and nothing is logged. Other margins are logged and give needsRenewal.
    if (within == std::chrono::seconds(0)) return certificateMissing && certificateMissing();
    calls.push_back("renewal " + host);
    return needsRenewal;
}

QCoro::Task<> RecordingPublicRoute::applyHostServicesRoute(
    std::stop_token stop, QString publicIPv4, QString privateIPv4, std::uint16_t liveKitTCPPort,
    std::uint16_t liveKitUDPPort, hostservices::HostServiceControl::CommandPrecondition precondition) {
    if (stop.stop_requested()) throw async::Cancelled();
    if (onRouteCommand) onRouteCommand();
    // Runs after the hook, so it sees what the hook changed. If it throws, the command is not
    // logged.
    if (precondition) precondition();
    calls.push_back("route " + publicIPv4.toStdString() + " " + privateIPv4.toStdString() + " " +
                    std::to_string(liveKitTCPPort) + " " + std::to_string(liveKitUDPPort));
    if (routeFailure) std::rethrow_exception(*routeFailure);
    co_return;
}

}  // namespace tolvan::host
