/*
 * Turns the command line into checked options: one pass collects the flags with their raw values,
 * then the required ones are looked for and each value's form is checked. The first problem
 * throws, so a caller gets complete options or none.
 */
#include "MediaServerOptions.h"

#include <arpa/inet.h>

#include <map>
#include <stdexcept>

namespace tolvan::mediaserver {
namespace {

bool isIPv4(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

MediaServerOptions MediaServerOptions::parse(const std::vector<std::string> &arguments) {
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string &flag = arguments[i];
        if (flag != "--bind" && flag != "--node-ip" && flag != "--key-file" && flag != "--config-body" &&
            flag != "--test-control-port") {
            throw std::invalid_argument("unknown argument " + flag);
        }
        if (i + 1 >= arguments.size()) throw std::invalid_argument(flag + " needs a value");
        if (!values.emplace(flag, arguments[i + 1]).second) throw std::invalid_argument(flag + " is given twice");
    }
    for (const char *flag : {"--bind", "--node-ip", "--key-file", "--config-body"}) {
        if (!values.count(flag)) throw std::invalid_argument(std::string(flag) + " is missing");
    }
    MediaServerOptions options;
    options.bindAddress = values["--bind"];
    options.nodeIp = values["--node-ip"];
    options.keyFile = values["--key-file"];
    if (!isIPv4(options.bindAddress)) throw std::invalid_argument("--bind is not an IPv4 address");
    if (!isIPv4(options.nodeIp)) throw std::invalid_argument("--node-ip is not an IPv4 address");
    // With exceptions off, malformed text gives a discarded value, which is not an object either,
    // so the next check covers both cases.
    options.config = nlohmann::json::parse(values["--config-body"], nullptr, false);
    if (!options.config.is_object()) throw std::invalid_argument("--config-body is not a JSON object");
    if (const auto port = values.find("--test-control-port"); port != values.end()) {
        const std::string &text = port->second;
        // The length and digit checks come first because std::stoul throws on text it cannot
        // convert: 65535 passes, 65536 fails the range, 123456 fails the length.
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) > 65535) {
            throw std::invalid_argument("--test-control-port is not a port number");
        }
        options.testControlPort = static_cast<std::uint16_t>(std::stoul(text));
    }
    return options;
}

}  // namespace tolvan::mediaserver
