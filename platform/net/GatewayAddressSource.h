#pragma once
#include <QHostAddress>

#include <optional>

namespace tolvan::net {

// Where the machine's IPv4 router is: the gateway of the default route of the active network.
class GatewayAddressSource {
public:
    virtual ~GatewayAddressSource() = default;
    // The IPv4 gateway of the default route, or none when there is no such route.
    virtual std::optional<QHostAddress> defaultGateway() const = 0;
};

}  // namespace tolvan::net
