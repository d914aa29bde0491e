#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::mediaserver {

// The command line the agent starts the media server with, each flag once and with a value:
// --bind <IPv4> --node-ip <IPv4> --key-file <path> --config-body <JSON object>. Tests may add
// --test-control-port <port> to serve the test control on 127.0.0.1 (0 takes a free port).
struct MediaServerOptions {
    std::string bindAddress;
    std::string nodeIp;
    std::string keyFile;
    nlohmann::json config;  // the route's "rtc" settings; media travels on the room's WebSocket
    std::optional<std::uint16_t> testControlPort;

    // Throws std::invalid_argument with a message naming the offending flag.
    static MediaServerOptions parse(const std::vector<std::string> &arguments);
};

}  // namespace tolvan::mediaserver
