#pragma once
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "webrtc/PeerConnection.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::async {
class Clock;
}

namespace tolvan::tunnel {

// What a tunnel needs of the process. The references must outlive every tunnel made with it.
struct DirectPeerEnvironment {
    realtimedb::RealtimeDatabase &database;
    async::Clock &clock;
    // The signed-in account's user id; none while nobody is signed in.
    std::function<std::optional<std::string>()> signedInUserID;
    // One factory per tunnel.
    std::function<std::unique_ptr<webrtc::PeerConnectionFactory>()> makeFactory;
    // The one STUN server, "stun:host:port".
    std::string stunServerURL;
    DirectTunnelMultiplexer::Options multiplexer = DirectTunnelMultiplexer::defaultOptions();
    // The controller's loopback listener ports in place of DirectTunnelPortMap::kListeners' own
    // (0: any free port, for tests).
    std::optional<std::array<quint16, 3>> localPorts;
    // Keeps what the references above point into alive for as long as a tunnel lives.
    std::shared_ptr<void> owner;

    bool isSignedInAs(const std::string &userID) const;
};

}  // namespace tolvan::tunnel
