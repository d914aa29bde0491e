#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvan::mediaserver {

// The command line the agent starts the media server with, each flag once and with a value:
// --bind <IPv4> --node-ip <IPv4> --key-file <path> --config-body <JSON object>.
struct MediaServerOptions {
    std::string bindAddress;
    std::string nodeIp;
    std::string keyFile;
    nlohmann::json config;  // the "rtc" settings of the route; read by the room layer

    // Throws std::invalid_argument with a message naming the offending flag.
    static MediaServerOptions parse(const std::vector<std::string> &arguments);
};

}  // namespace tolvan::mediaserver
