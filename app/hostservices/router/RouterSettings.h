#pragma once
#include <QHostAddress>

#include <optional>

namespace tolvan::hostservices::router {

// Where the router step sends its traffic. The composition root fills it from the settings
// file; tests and `make run` point every address at a loopback fake router. With
// `allowRealRouter` off (the default) nothing is sent to an address beyond loopback: a
// gateway or a search target elsewhere, the network's default gateway included, is refused.
struct RouterSettings {
    std::optional<QHostAddress> gatewayAddress;  // none: the default gateway of the routing table
    quint16 gatewayPort = 5351;                  // PCP and NAT-PMP
    QHostAddress discoveryAddress{QStringLiteral("239.255.255.250")};  // SSDP search target
    quint16 discoveryPort = 1900;
    bool allowRealRouter = false;
};

}  // namespace tolvan::hostservices::router
