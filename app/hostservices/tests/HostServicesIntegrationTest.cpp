// The supervisor with the agent from the build's bundle, which runs the real Caddy, control plane
// and media server. Runs in a network namespace of its own: their ports are fixed.
#include "AgentHarness.h"
#include "HostDataFiles.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/HostServiceSupervisor.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "process/PosixProcessLauncher.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tolvan::hostservices {
namespace {

using agent::harness::httpGet;

// The steps build on one another and cannot be reordered: the repeated start needs an agent that
// is already running, and the checks at the end need the pid and the data path taken near the
// beginning.
TEST(HostServicesIntegration, StartsRoutesAndStopsTheRealServices) {
    TemporaryHome home;
    async::ManualClock clock;  // no wait here comes near the silence limit
    keychain::InMemoryKeychain keychain;
    process::PosixProcessLauncher launcher;
    HostServiceSupervisor supervisor(
        launcher, keychain, clock,
        HostServiceLocations::forUser(TOLVAN_BUNDLE_DIR, home.qpath() + "/.local/share", home.qpath()));

    async::runTask(supervisor.start({}));
    // Taken now because the supervisor gives no pid after stop, while both the repeated start and
    // the final kill check need this one.
    const pid_t agent = *supervisor.agentProcessId();
    EXPECT_TRUE(supervisor.hostRecoveryKey());
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 200);
    EXPECT_EQ(httpGet(2019, "/config/").status, 200);
    const std::string data = home.path() + "/.local/share/TolvanRemoteHostServices";
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_TRUE(fileExists(data + "/control-plane.sqlite3"));

    EXPECT_TRUE(async::runTask(supervisor.applyDirectPeerRoute({})));
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    // The media server was given the keys the keychain holds.
    const auto stored = keychain.item(keychain::KeychainPlace::Primary, account::kCredentialService,
                                      kHostServiceSecretsAccount);
    ASSERT_TRUE(stored);
    const auto secrets = HostServiceSecrets::fromJson(protocol::parseJson(stored->toStdString()), {});
    EXPECT_EQ(readBytes(data + "/livekit-keys"), secrets.apiKey + ": " + secrets.apiSecret + "\n");

    // The result tells whether the call changed anything: the first call gives true, the same
    // arguments again give false.
    EXPECT_TRUE(async::runTask(supervisor.applyRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001)));
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    EXPECT_FALSE(async::runTask(supervisor.applyRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001)));
    try {
        async::runTask(supervisor.applyRoute({}, "10.0.0.1", "192.168.1.20", 30001, 40001));
        FAIL() << "a private public address was taken";
    } catch (const HostServiceSupervisorError &e) {
        EXPECT_EQ(e.userText(), "The Mac's public route is invalid.");
    }

    async::runTask(supervisor.start({}));
    EXPECT_EQ(supervisor.agentProcessId(), agent) << "a healthy agent is kept";

    supervisor.stop();
    EXPECT_FALSE(supervisor.agentProcessId());
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
    // was not waited for would still be found, so -1 shows more than that the agent ended.
    EXPECT_EQ(::kill(agent, 0), -1) << "the agent was reaped";
    // 0 is no HTTP status: nothing answers on these ports any more.
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 0);
    EXPECT_EQ(httpGet(2019, "/config/").status, 0);
    EXPECT_EQ(httpGet(7880, "/").status, 0);
    EXPECT_FALSE(fileExists(data + "/host-helper-processes.json")) << "every server was stopped";
}

}  // namespace
}  // namespace tolvan::hostservices
