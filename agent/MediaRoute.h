#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::agent {

// The addresses and ports a media server runs on: the loopback route for the direct peer tunnel,
// or a public route behind the router's port mappings.
struct MediaRoute {
    std::string publicIP;  // as received, never normalised
    std::string privateIP;
    std::uint16_t liveKitTCPPort = 0;
    std::uint16_t liveKitUDPPort = 0;

    static MediaRoute loopback() { return {"127.0.0.1", "127.0.0.1", 57881, 0}; }
    bool isLoopback() const { return *this == loopback(); }

    // The server's compact JSON configuration. The addresses have passed the IPv4 check, so they
    // need no escaping.
    std::string configurationBody() const;
    // The server's arguments, with the key file at `keyFilePath`.
    std::vector<std::string> arguments(const std::string &keyFilePath) const;

    bool operator==(const MediaRoute &) const = default;
};

}  // namespace tolvan::agent
