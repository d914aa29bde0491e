#pragma once
#include <QString>

namespace tolvan::hostservices::router {

// The router route the host's start-up uses: the public and private IPv4 (dotted quads), the
// three public ports, and whether the call that returned it made or renewed the mappings.
struct RouterRoute {
    QString publicIPv4;
    QString privateIPv4;
    quint16 httpsPort = 0;
    quint16 liveKitTCPPort = 0;
    quint16 liveKitUDPPort = 0;
    bool refreshedRoutes = false;
    bool operator==(const RouterRoute &) const = default;
};

}  // namespace tolvan::hostservices::router
