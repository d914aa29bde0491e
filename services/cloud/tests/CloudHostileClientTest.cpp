// tolvan-cloud under hostile clients (the shared suite of httpd/testing), over TLS.
#include "httpd/testing/HostileClients.h"

namespace tolvan::cloud {
namespace {

using httpd::testing::HostileClients;
using httpd::testing::ServiceProcess;
using httpd::testing::ServiceUnderAttack;

// The suite's clients all come from 127.0.0.1, and its limits are the server's over all
// addresses: the bound of one address is lifted here (CloudLockOut tests it).
std::unique_ptr<ServiceProcess> startCloud(const std::string &dir, std::chrono::milliseconds timeout) {
    const auto ms = std::to_string(timeout.count());
    return std::make_unique<ServiceProcess>(
        TOLVAN_CLOUD_EXECUTABLE,
        std::vector<std::string>{"--data-dir", dir, "--port", "0", "--request-timeout-ms", ms, "--handshake-timeout-ms",
                                 ms, "--max-connections-per-address", "100000"},
        std::map<std::string, std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cloud, HostileClients,
                         ::testing::Values(ServiceUnderAttack{"Cloud", true, "/identity/v1/jwks.json", startCloud}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::cloud
