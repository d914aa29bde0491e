/*
 * Names a mapping's two transports and their upper-case texts; whatever is not tcp reads as UDP.
 */
#pragma once
#include <QString>

namespace tolvan::hostservices::router {

enum class GatewayTransport { tcp, udp };

inline QString transportText(GatewayTransport t) {
    return t == GatewayTransport::tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

}  // namespace tolvan::hostservices::router
