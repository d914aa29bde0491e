#include "support/MediaServerRun.h"

#include "support/TestTokens.h"

#include <sys/stat.h>

#include <fstream>

namespace tolvan::mediaserver::testing {

std::unique_ptr<httpd::testing::ServiceProcess> startMediaServer(const std::string &executable, const std::string &dir,
                                                                 std::optional<std::uint16_t> controlPort) {
    const std::string keyFile = dir + "/livekit-keys";
    std::ofstream(keyFile) << keyFileText();
    ::chmod(keyFile.c_str(), 0600);
    std::vector<std::string> arguments{"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", keyFile,
                                       "--config-body", R"({"rtc":{"tcp_port":57881}})"};
    if (controlPort) {
        arguments.push_back("--test-control-port");
        arguments.push_back(std::to_string(*controlPort));
    }
    auto server = std::make_unique<httpd::testing::ServiceProcess>(executable, std::move(arguments),
                                                                   std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    if (server->waitUntilListening() != 7880) return nullptr;
    return server;
}

}  // namespace tolvan::mediaserver::testing
