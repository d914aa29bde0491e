/*
 * Drives a running agent through its request lines and checks how it starts, keeps and replaces
 * the media server when routes change. Requests go in by standard input and replies come back as
 * lines, while the fake server's launch records show the arguments, environment and pid of each
 * start. The tests cover route changes, failed starts and a server that begins to answer only
 * after the agent has given up on it.
 */
#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvan::agent::harness {
namespace {

const std::string kDirectPeer = R"({"command":"direct-peer-route"})";
const std::string kRestarted = R"({"restarted":true})";
const std::string kKept = R"({"restarted":false})";

// Ports are passed as text because the parser refuses JSON numbers for them.
std::string route(const std::string &publicIP, const std::string &privateIP, const std::string &tcp,
                  const std::string &udp) {
    return protocol::dumpJson(Json{{"command", "route"}, {"publicIPv4", publicIP}, {"privateIPv4", privateIP},
                                   {"liveKitTCPPort", tcp}, {"liveKitUDPPort", udp}});
}

class MediaRoutes : public testing::Test {
protected:
    // The agent greets with one line before any request. It has to be read here, or each later
    // reply would be taken for the one before it.
    void SetUp() override { ASSERT_EQ(agent.readLine(), R"({"ready":true})"); }
    std::vector<Json> mediaLaunches() const { return bundle.launches(kLiveKit); }

    // Declared before the agent, which needs its environment to start. Destruction runs the other
    // way, so the agent can stop its servers while the bundle's files still exist.
    TestBundle bundle;
    AgentProcess agent{{}, bundle.environment()};
};

TEST_F(MediaRoutes, RestartOnlyWhenTheRouteChangesOrTheServerStopped) {
    const std::string keys = bundle.dataPath("livekit-keys");
    const std::string publicRoute = route("203.0.113.7", "192.168.1.20", "30001", "40001");

    EXPECT_EQ(agent.request(kDirectPeer), kRestarted);
    ASSERT_EQ(mediaLaunches().size(), 1u);
    const Json loopback = mediaLaunches()[0];
    // The direct route stays on this machine: it binds to loopback, forces TCP and names no UDP
    // port.
    EXPECT_EQ(argumentsOf(loopback),
              (std::vector<std::string>{bundle.serverPath(kLiveKit), "--bind", "127.0.0.1", "--node-ip", "127.0.0.1",
                                        "--key-file", keys, "--config-body",
                                        R"({"rtc":{"ips":{"includes":["127.0.0.1/32"]},"tcp_port":57881,)"
                                        R"("force_tcp":true,"enable_loopback_candidate":true}})"}));
    // Compares the complete map, so a single extra variable passed on to the server fails the
    // test.
    EXPECT_EQ(environmentOf(loopback),
              (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", bundle.dataDirectory()},
                                                  {"TMPDIR", bundle.environment().at("TMPDIR")}}));
    EXPECT_EQ(loopback.at("stdin"), "/dev/null");
    EXPECT_EQ(readFile(keys), "test-api-key: test-api-secret\n");
    EXPECT_EQ(modeOf(keys), 0600u);
    // While a server runs, this file names its executable; the end of the test expects the file to
    // be gone after a clean exit.
    EXPECT_NE(readFile(bundle.dataPath("host-helper-processes.json")).find(bundle.serverPath(kLiveKit)), std::string::npos);

    EXPECT_EQ(agent.request(kDirectPeer), kKept);
    EXPECT_EQ(mediaLaunches().size(), 1u);

    EXPECT_EQ(agent.request(publicRoute), kRestarted);
    ASSERT_EQ(mediaLaunches().size(), 2u);
    // The former server has to end before the new one can listen, since the fakes for both routes
    // bind port 7880.
    EXPECT_FALSE(isAlive(pidOf(loopback)));
    // The public address is only announced as the node address. The server binds to all interfaces
    // and takes the private address, as a /32, for its own.
    EXPECT_EQ(argumentsOf(mediaLaunches()[1]),
              (std::vector<std::string>{bundle.serverPath(kLiveKit), "--bind", "0.0.0.0", "--node-ip", "203.0.113.7",
                                        "--key-file", keys, "--config-body",
                                        R"({"rtc":{"ips":{"includes":["192.168.1.20/32"]},"tcp_port":30001,"udp_port":40001}})"}));

    EXPECT_EQ(agent.request(publicRoute), kKept);
    // Another port, or the same address written differently, is another route.
    EXPECT_EQ(agent.request(route("203.0.113.7", "192.168.1.20", "30002", "40001")), kRestarted);
    EXPECT_EQ(agent.request(route("203.0.113.07", "192.168.1.20", "30002", "40001")), kRestarted);
    // One loopback start, one public start and one for each of the two changed routes; the kept
    // requests add none.
    EXPECT_EQ(mediaLaunches().size(), 4u);

    // A refused route stops nothing.
    EXPECT_EQ(agent.request(route("10.1.2.3", "192.168.1.20", "1", "2")),
              R"({"error":"The Mac's public route is invalid."})");
    // The first refusal had a private-range address as the public one; this one has a link-local
    // address as the private one.
    EXPECT_EQ(agent.request(route("203.0.113.7", "169.254.3.4", "1", "2")),
              R"({"error":"The Mac's public route is invalid."})");
    EXPECT_TRUE(isAlive(pidOf(mediaLaunches().back())));

    // A server that exited is restarted by the next request for the same route.
    ::kill(pidOf(mediaLaunches().back()), SIGKILL);
    // The same route text as before the kill, so only the dead process can be the reason for a
    // restart.
    EXPECT_EQ(agent.request(route("203.0.113.07", "192.168.1.20", "30002", "40001")), kRestarted);
    EXPECT_EQ(agent.request(kDirectPeer), kRestarted);
    // The four starts from before, one after the kill and one for the return to the direct route.
    EXPECT_EQ(mediaLaunches().size(), 6u);

    // End of input is the agent's signal to stop its servers and leave with status 0.
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    for (const auto &launch : mediaLaunches()) EXPECT_FALSE(isAlive(pidOf(launch)));
    EXPECT_FALSE(exists(bundle.dataPath("host-helper-processes.json")));
}

TEST_F(MediaRoutes, AFailedStartIsRetriedByTheNextRequest) {
    bundle.setBehaviour(kLiveKit, {{"mode", "exit"}});
    EXPECT_EQ(agent.request(kDirectPeer), R"({"error":"LiveKit could not start or another process owns its port."})");
    // The server now listens only after 300 ms, so the agent has to keep checking rather than give
    // up at the first refused connection.
    bundle.setBehaviour(kLiveKit, {{"delayMs", 300}});
    EXPECT_EQ(agent.request(kDirectPeer), kRestarted);
    // The fake records itself before it exits, so the failed start counts as well.
    EXPECT_EQ(mediaLaunches().size(), 2u);

    bundle.removeServer(kLiveKit);
    EXPECT_EQ(agent.request(route("203.0.113.7", "192.168.1.20", "30001", "40001")),
              R"({"error":"Host service configuration is missing: livekit-server."})");
    // The old server was stopped before the launch failed.
    EXPECT_FALSE(isAlive(pidOf(mediaLaunches().back())));
    // An error ends only that request; the agent goes on answering.
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");
}

TEST_F(MediaRoutes, AServerThatAnswersOnlyAfterItsWaitIsNotTakenForTheFormerRoute) {
    ASSERT_EQ(agent.request(kDirectPeer), kRestarted);
    const std::string answerNow = bundle.serverPath(kLiveKit) + ".answer-now";
    // The fake starts but does not listen until this file exists, so the agent's wait runs out
    // while the process lives on.
    bundle.setBehaviour(kLiveKit, {{"waitForFile", answerNow}});
    EXPECT_EQ(agent.request(route("203.0.113.7", "192.168.1.20", "30001", "40001")),
              R"({"error":"LiveKit could not start or another process owns its port."})");
    ASSERT_EQ(mediaLaunches().size(), 2u);

    // The public route's server comes up late; the loopback route no longer runs.
    std::ofstream(answerNow).close();
    // The process from the failed start was left running, and now it answers on the media port.
    ASSERT_TRUE(eventually([] { return httpGet(7880, "/").status == 200; }));
    // A healthy answer on the port is not enough to keep the server: it belongs to the public
    // route, so the direct route needs a fresh start. The file still exists, so the new fake
    // listens without waiting.
    EXPECT_EQ(agent.request(kDirectPeer), kRestarted);
    ASSERT_EQ(mediaLaunches().size(), 3u);
    EXPECT_FALSE(isAlive(pidOf(mediaLaunches()[1])));
    // Index 2 is the value after --bind, which tells the loopback route from the public one with
    // 0.0.0.0.
    EXPECT_EQ(argumentsOf(mediaLaunches()[2]).at(2), "127.0.0.1");
}

}  // namespace
}  // namespace tolvan::agent::harness
