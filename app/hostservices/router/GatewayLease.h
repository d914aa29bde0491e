#pragma once
#include "hostservices/router/GatewayMapping.h"

#include <QString>

namespace tolvan::hostservices::router {

// A mapping the router granted: what was asked, and the external port, public address and
// lifetime it gave.
struct GatewayLease {
    GatewayMapping mapping;
    quint16 externalPort = 0;
    QString publicIPv4;
    quint32 lifetime = 0;
    bool operator==(const GatewayLease &) const = default;
};

}  // namespace tolvan::hostservices::router
