#pragma once
#include <QtGlobal>

#include <array>
#include <optional>

namespace tolvan::tunnel {

// The controller's loopback listeners and the host services they reach through the tunnel.
struct DirectTunnelPortMap {
    struct Listener {
        quint16 localPort;   // the controller listens on 127.0.0.1 at this port
        quint16 targetPort;  // the open frame names this port of the host
    };
    // In the order the controller starts them.
    static constexpr std::array<Listener, 3> kListeners{{{58080, 8080}, {57880, 7880}, {57881, 57881}}};
    // The only ports of the host a stream may open.
    static constexpr std::array<quint16, 3> kHostTargets{8080, 7880, 57881};

    static bool isHostTarget(quint16 port) {
        for (const auto target : kHostTargets) {
            if (target == port) return true;
        }
        return false;
    }

    // Where the host finds the service of each target port on 127.0.0.1: the port itself, unless
    // a test runs its services on other ports.
    std::array<quint16, 3> hostServicePorts = kHostTargets;

    std::optional<quint16> hostPortFor(quint16 target) const {
        for (std::size_t i = 0; i < kHostTargets.size(); ++i) {
            if (kHostTargets[i] == target) return hostServicePorts[i];
        }
        return std::nullopt;
    }
};

}  // namespace tolvan::tunnel
