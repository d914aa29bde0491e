// The control plane under hostile clients (the shared suite of httpd/testing).
#include "httpd/testing/HostileClients.h"
#include "support/TestIdentity.h"

namespace tolvan::controlplane::testing {
namespace {

using httpd::testing::HostileClients;
using httpd::testing::ServiceProcess;
using httpd::testing::ServiceUnderAttack;

// Starts the control plane as a separate process for the shared hostile-client suite, which is
// given this function together with the health path. The port is 0, so the system picks a free
// one, and the database and the published identity keys both live in the directory that is passed
// in. The timeout argument becomes the service's own request timeout in milliseconds.
std::unique_ptr<ServiceProcess> startControlPlane(const std::string &dir, std::chrono::milliseconds timeout) {
    // Created on the first call and kept, so later starts publish the same identity into their own
    // directories.
    static const TestIdentity identity;
    return std::make_unique<ServiceProcess>(
        TOLVAN_CONTROL_PLANE_EXECUTABLE, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                           {"PORT", "0"},
                                           {"DATABASE_PATH", dir + "/control-plane.sqlite3"},
                                           {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
                                           {"LIVEKIT_API_SECRET", "media-secret-for-tests"},
                                           {"PAIRING_HASH_KEY", "pairing-hash-key-for-tests"},
                                           {"TOLVAN_IDENTITY_KEYS_URL", identity.publishTo(dir + "/keys.json")},
                                           {"TOLVAN_REQUEST_TIMEOUT_MS", std::to_string(timeout.count())}});
}

// The last argument names each test instance after the service.
INSTANTIATE_TEST_SUITE_P(ControlPlane, HostileClients,
                         ::testing::Values(ServiceUnderAttack{"ControlPlane", false, "/tolvan-remote/health",
                                                              startControlPlane}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::controlplane::testing
