#pragma once
#include "net/GatewayAddressSource.h"

namespace tolvan::net {

// A routing table with a default gateway of the test's choosing, or none.
class FixedGatewayAddress final : public GatewayAddressSource {
public:
    explicit FixedGatewayAddress(std::optional<QHostAddress> gateway = std::nullopt) : m_gateway(std::move(gateway)) {}
    std::optional<QHostAddress> defaultGateway() const override { return m_gateway; }
    void set(std::optional<QHostAddress> gateway) { m_gateway = std::move(gateway); }

private:
    std::optional<QHostAddress> m_gateway;
};

}  // namespace tolvan::net
