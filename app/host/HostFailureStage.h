#pragma once
#include <QString>

#include <optional>
#include <string_view>

namespace tolvan::host {

// Where a failure of the host happened. Each stage has a fixed diagnostic code, which the user
// sees next to the error text and log lines carry in square brackets. Declaration order is the
// order of the codes.
enum class HostFailureStage {
    unknown,                // "TR-HOST-000": reached the failure handling without a stage
    hostServices,           // "TR-HOST-001": starting or pinging the services agent
    installation,           // "TR-HOST-002": enrolment with the local control plane
    localHeartbeat,         // "TR-HOST-003": the first local status request of a pass
    postRouteHeartbeat,     // "TR-HOST-004": the local status request after the directory
    routeMapping,           // "TR-ROUTE-001": router mapping, public URL, certificate port
    liveKitRoute,           // "TR-ROUTE-002": the media server's public route
    tlsProxy,               // "TR-ROUTE-003": the Caddy TLS route
    publicVerification,     // "TR-ROUTE-004": reaching the host through its public URL
    directPeerRoute,        // "TR-ROUTE-005": no automatic mapping, and the direct route failed
    firebaseDirectory,      // "TR-FB-001": publishing the host's directory record
    firebaseLegacyCleanup,  // "TR-FB-002": removing the legacy primary record (logged only)
    sessionConnect,         // "TR-SESSION-001": a claimed session failed; the host stays online
    mediaRecovery,          // "TR-SESSION-002": screen receipts stopped; the route is repaired
    ownershipConflict,      // "TR-OWN-001": this computer is linked to another account
    manualRefresh,          // "TR-REFRESH-001": the manual status refresh failed
};

// The stage's diagnostic code.
QString diagnosticCode(HostFailureStage stage);
// The stage of exactly one of the sixteen codes; none for any other text.
std::optional<HostFailureStage> hostFailureStage(std::string_view code);

}  // namespace tolvan::host
