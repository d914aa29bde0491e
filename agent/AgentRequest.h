#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tolvan::agent {

// One request line of the application, read.
struct AgentRequest {
    struct Ping {};
    struct DirectPeerRoute {};
    struct Route {
        std::string publicIPv4;
        std::string privateIPv4;
        std::uint16_t liveKitTCPPort = 0;
        std::uint16_t liveKitUDPPort = 0;
    };
    std::variant<Ping, DirectPeerRoute, Route> command;

    // Reads one line (without its line end). Fails with protocol::DecodingError when the line is
    // not a JSON object or array, and with HostServiceFailure::invalidRoute when it is not an
    // object of strings with a known command and, for "route", all four route values.
    static AgentRequest parse(std::string_view line);
};

}  // namespace tolvan::agent
