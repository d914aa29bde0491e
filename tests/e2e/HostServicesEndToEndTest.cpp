// The host's services as the application gets them: the agent started from the build's bundle
// brings up the real Caddy and the real control plane, and moves the real media server between
// its routes on command.
#include "AgentHarness.h"

#include <gtest/gtest.h>

namespace tolvan::agent::harness {
namespace {

TEST(HostServicesEndToEnd, AgentRunsTheRealServersThroughPingAndBothRoutes) {
    TempDir data;
    const std::map<std::string, std::string> environment{
        {"TOLVAN_REMOTE_BUNDLE_ROOT", TOLVAN_BUNDLE_DIR},
        {"TOLVAN_REMOTE_DATA_DIR", data.path() + "/host-services"},
        {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
        {"LIVEKIT_API_SECRET", std::string(64, 'a')},
        {"PAIRING_HASH_KEY", std::string(64, 'b')},
        {"HOST_RECOVERY_KEY", std::string(64, 'c')},
        {"TMPDIR", data.path()}};
    AgentProcess agent({}, environment);
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");

    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 200);
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/hosts").status, 401) << "the control plane checks accounts";
    EXPECT_EQ(httpGet(2019, "/config/").status, 200);
    EXPECT_TRUE(exists(data.path() + "/host-services/control-plane.sqlite3"));
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");

    EXPECT_EQ(agent.request(R"({"command":"direct-peer-route"})"), R"({"restarted":true})");
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    EXPECT_EQ(modeOf(data.path() + "/host-services/livekit-keys"), 0600u);

    const std::string route = protocol::dumpJson(protocol::Json{{"command", "route"},
                                                                {"publicIPv4", "203.0.113.7"},
                                                                {"privateIPv4", "192.168.1.20"},
                                                                {"liveKitTCPPort", "30001"},
                                                                {"liveKitUDPPort", "40001"}});
    EXPECT_EQ(agent.request(route), R"({"restarted":true})");
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    EXPECT_EQ(agent.request(route), R"({"restarted":false})");
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");

    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 0);
    EXPECT_EQ(httpGet(7880, "/").status, 0);
}

}  // namespace
}  // namespace tolvan::agent::harness
