#pragma once
#include "hostservices/router/GatewayTransport.h"

#include <QtGlobal>

namespace tolvan::hostservices::router {

// One PCP or NAT-PMP mapping as it is requested.
struct GatewayMapping {
    quint16 internalPort = 0;
    quint16 suggestedExternalPort = 0;
    GatewayTransport transport = GatewayTransport::tcp;
    bool operator==(const GatewayMapping &) const = default;
};

}  // namespace tolvan::hostservices::router
