#include "AgentHarness.h"

#include <gtest/gtest.h>

namespace tolvan::agent::harness {
namespace {

TEST(RealCaddy, ServesTheBootstrapConfigAndStopsWithTheAgent) {
    TestBundle bundle;
    bundle.linkServer(kCaddy, AGENT_SYSTEM_CADDY);
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");

    const HttpAnswer starting = httpGet(8081, "/tolvan-remote/health");
    EXPECT_EQ(starting.status, 503);
    EXPECT_EQ(starting.body, "Starting");
    EXPECT_EQ(httpGet(2019, "/config/").status, 200);
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");

    const auto tracked = protocol::parseJson(readFile(bundle.dataPath("host-helper-processes.json")));
    ASSERT_EQ(tracked.size(), 2u);
    const pid_t caddy = tracked[0].at("pid").get<pid_t>();
    ASSERT_TRUE(isAlive(caddy));

    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_FALSE(isAlive(caddy));
    EXPECT_FALSE(exists(bundle.dataPath("host-helper-processes.json")));
    EXPECT_EQ(httpGet(8081, "/tolvan-remote/health").status, 0);
    EXPECT_EQ(httpGet(2019, "/config/").status, 0);
}

}  // namespace
}  // namespace tolvan::agent::harness
