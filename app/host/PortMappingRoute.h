#pragma once
#include <QString>

#include <cstdint>

namespace tolvan::host {

// The router route that the start-up uses: the public and private IPv4 address (dotted quads),
// the three public ports, and whether the call that gave it made or renewed the mappings.
struct PortMappingRoute {
    QString publicIPv4;
    QString privateIPv4;
    std::uint16_t httpsPort = 0;
    std::uint16_t liveKitTCPPort = 0;
    std::uint16_t liveKitUDPPort = 0;
    bool refreshedRoutes = false;
    friend bool operator==(const PortMappingRoute &, const PortMappingRoute &) = default;
};

}  // namespace tolvan::host
