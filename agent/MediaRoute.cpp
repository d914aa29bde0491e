#include "MediaRoute.h"

namespace tolvan::agent {

std::string MediaRoute::configurationBody() const {
    if (isLoopback()) {
        return R"({"rtc":{"ips":{"includes":["127.0.0.1/32"]},"tcp_port":57881,"force_tcp":true,)"
               R"("enable_loopback_candidate":true}})";
    }
    return R"({"rtc":{"ips":{"includes":[")" + privateIP + R"(/32"]},"tcp_port":)" + std::to_string(liveKitTCPPort) +
           R"(,"udp_port":)" + std::to_string(liveKitUDPPort) + "}}";
}

std::vector<std::string> MediaRoute::arguments(const std::string &keyFilePath) const {
    const bool local = isLoopback();
    return {"--bind", local ? "127.0.0.1" : "0.0.0.0", "--node-ip", local ? "127.0.0.1" : publicIP,
            "--key-file", keyFilePath, "--config-body", configurationBody()};
}

}  // namespace tolvan::agent
