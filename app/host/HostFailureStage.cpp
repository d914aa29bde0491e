/*
 * Translates failure stages to diagnostic codes and back by searching one table, so the two
 * directions cannot disagree.
 */
#include "host/HostFailureStage.h"

#include <array>
#include <utility>

namespace tolvan::host {
namespace {

// A new stage needs a row here and a higher count. Too many rows do not compile, but too few do:
// the spare entries would pair `unknown` with an empty code.
constexpr std::array<std::pair<HostFailureStage, std::string_view>, 16> kCodes{{
    {HostFailureStage::unknown, "TR-HOST-000"},
    {HostFailureStage::hostServices, "TR-HOST-001"},
    {HostFailureStage::installation, "TR-HOST-002"},
    {HostFailureStage::localHeartbeat, "TR-HOST-003"},
    {HostFailureStage::postRouteHeartbeat, "TR-HOST-004"},
    {HostFailureStage::routeMapping, "TR-ROUTE-001"},
    {HostFailureStage::liveKitRoute, "TR-ROUTE-002"},
    {HostFailureStage::tlsProxy, "TR-ROUTE-003"},
    {HostFailureStage::publicVerification, "TR-ROUTE-004"},
    {HostFailureStage::directPeerRoute, "TR-ROUTE-005"},
    {HostFailureStage::firebaseDirectory, "TR-FB-001"},
    {HostFailureStage::firebaseLegacyCleanup, "TR-FB-002"},
    {HostFailureStage::sessionConnect, "TR-SESSION-001"},
    {HostFailureStage::mediaRecovery, "TR-SESSION-002"},
    {HostFailureStage::ownershipConflict, "TR-OWN-001"},
    {HostFailureStage::manualRefresh, "TR-REFRESH-001"},
}};

}  // namespace

QString diagnosticCode(HostFailureStage stage) {
    for (const auto &[s, code] : kCodes) {
        if (s == stage) return QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
    }
    // Reached only for a value without a row, which then reads like `unknown`.
    return QStringLiteral("TR-HOST-000");
}

std::optional<HostFailureStage> hostFailureStage(std::string_view code) {
    for (const auto &[stage, c] : kCodes) {
        // The match is exact and minds case: "TR-OWN-001" gives ownershipConflict, "tr-own-001"
        // gives none.
        if (c == code) return stage;
    }
    return std::nullopt;
}

}  // namespace tolvan::host
