#pragma once
#include "hostservices/router/RouterSettings.h"

#include <QHostAddress>

#include <optional>

namespace tolvan::net {
class GatewayAddressSource;
}

namespace tolvan::hostservices::router {

// The one gate in front of every router address: the gateway (from the settings, else the
// routing table's default gateway) and the SSDP search target. Unless the settings allow a real
// router, any of them beyond loopback is refused with RouterAccessError before anything is sent.
class RouterAccess {
public:
    // `routes` must outlive the access.
    RouterAccess(RouterSettings settings, const net::GatewayAddressSource &routes);

    // The IPv4 router to talk to, or none when the network has none. Throws RouterAccessError.
    std::optional<QHostAddress> gateway() const;
    quint16 gatewayPort() const { return m_settings.gatewayPort; }
    // Where SSDP searches go. Throws RouterAccessError.
    QHostAddress discoveryAddress() const;
    quint16 discoveryPort() const { return m_settings.discoveryPort; }
    // Throws the refusal, if any, of the gateway first, then of the search target.
    void check() const;
    // Throws RouterAccessError unless datagrams may go to `gateway`.
    void checkGateway(const QHostAddress &gateway) const;

private:
    RouterSettings m_settings;
    const net::GatewayAddressSource &m_routes;
};

}  // namespace tolvan::hostservices::router
