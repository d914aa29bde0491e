#include "SupervisorFixture.h"

#include <csignal>
#include <unistd.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;

const json kReady = {{"ready", R"({"ready":true})"}};

TEST_F(SupervisorFixture, ACommandDuringAStartWaitsForTheStartsPingReply) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"ready":true})"}, {"dribble", true}},
                                            {{"line", R"({"restarted":true})"}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto pinging = beginStart();
    const auto direct = begin(supervisor->applyDirectPeerRoute({}));
    EXPECT_EQ(finish(pinging), Outcome<bool>(true));
    EXPECT_EQ(finish(direct), Outcome<bool>(true));
    EXPECT_EQ(bundle.launches(), 1) << "the ping was not taken for failed";
    EXPECT_EQ(bundle.input(0), "{\"command\":\"ping\"}\n{\"command\":\"direct-peer-route\"}\n");
    poll([&] { return bundle.events(0).size() == 2; });  // noted once written
    EXPECT_EQ(bundle.events(0), (std::vector<std::string>{"replied", "replied"})) << "no overlap";
}

TEST_F(SupervisorFixture, CallsAreServedInTheOrderTheyCame) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}, {"dribble", true}},
                                            {{"line", R"({"restarted":false})"}, {"dribble", true}},
                                            {{"line", R"({"ready":true})"}}})}});
    const auto first = beginStart();
    const auto route = begin(supervisor->applyRoute({}, "203.0.113.7", "192.168.1.20", 1, 2));
    const auto direct = begin(supervisor->applyDirectPeerRoute({}));
    const auto second = beginStart();
    EXPECT_EQ(finish(second), Outcome<bool>(true));
    EXPECT_EQ(*first, Outcome<bool>(true));
    EXPECT_EQ(*route, Outcome<bool>(true));
    EXPECT_EQ(*direct, Outcome<bool>(false));
    EXPECT_EQ(bundle.launches(), 1);
}

TEST_F(SupervisorFixture, AfterATimeOutTheLateReplyIsNeverTakenForTheNextAnswer) {
    bundle.scriptLaunches({{{"ready", R"({"ready":true})"},
                            {"replies", json::array({{{"line", R"({"restarted":true})"}, {"afterSignal", true}}})}},
                           kReady});
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto firstKey = supervisor->hostRecoveryKey();
    const auto route = begin(supervisor->applyRoute({}, "203.0.113.7", "192.168.1.20", 1, 2));
    poll([&] { return !bundle.input(0).empty(); });
    clock.advance(15'000ms);
    EXPECT_EQ(finish(route), Outcome<bool>(Case::responseTimeout));
    ::kill(*supervisor->agentProcessId(), SIGUSR1);  // the reply comes late
    poll([&] { return bundle.events(0).size() == 1; });

    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(Case::responseTimeout)) << "fails without writing";
    EXPECT_EQ(HostServiceSupervisorError(Case::responseTimeout).userText(), "The Host service did not respond in time.");
    ASSERT_EQ(start(), Outcome<bool>(true));
    EXPECT_EQ(bundle.input(0), R"({"command":"route","publicIPv4":"203.0.113.7","privateIPv4":"192.168.1.20",)"
                               R"("liveKitTCPPort":"1","liveKitUDPPort":"2"})"
                               "\n")
        << "no ping to the stale agent";
    EXPECT_EQ(bundle.launches(), 2);
    EXPECT_NE(supervisor->hostRecoveryKey(), firstKey);
    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(false));
}

TEST_F(SupervisorFixture, ACallerThatStopsWaitingLeavesItsReplyToItsOwnRead) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}, {"afterSignal", true}},
                                            {{"line", R"({"restarted":false})"}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    std::stop_source leaving;
    bool cancelled = false;
    auto leave = [&]() -> QCoro::Task<> {  // named: the coroutine refers to its captures
        try {
            co_await supervisor->applyRoute(leaving.get_token(), "203.0.113.7", "192.168.1.20", 1, 2);
        } catch (const async::Cancelled &) {
            cancelled = true;
        }
    };
    auto waiting = leave();
    poll([&] { return !bundle.input(0).empty(); });
    leaving.request_stop();
    async::runUntil([&] { return cancelled; });

    const auto direct = begin(supervisor->applyDirectPeerRoute({}));
    clock.drain();
    EXPECT_EQ(bundle.input(0).find("direct-peer-route"), std::string::npos) << "waits for the route's reply";
    ::kill(*supervisor->agentProcessId(), SIGUSR1);
    EXPECT_EQ(finish(direct), Outcome<bool>(false)) << "its own reply, not the route's";
    EXPECT_EQ(bundle.launches(), 1);
}

TEST_F(SupervisorFixture, ACallStoppedWhileItWaitsForItsTurnIsNeverSent) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}, {"afterSignal", true}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto first = begin(supervisor->applyDirectPeerRoute({}));
    std::stop_source leaving;
    const auto queued = begin(supervisor->applyRoute(leaving.get_token(), "203.0.113.7", "192.168.1.20", 1, 2));
    poll([&] { return !bundle.input(0).empty(); });
    leaving.request_stop();
    ::kill(*supervisor->agentProcessId(), SIGUSR1);
    EXPECT_EQ(finish(first), Outcome<bool>(true));
    EXPECT_EQ(finish(queued), Outcome<bool>(std::string("cancelled")));
    clock.drain();
    EXPECT_EQ(bundle.input(0), "{\"command\":\"direct-peer-route\"}\n");
}

TEST_F(SupervisorFixture, APreconditionIsCheckedInTurnRightBeforeTheCommand) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}, {"dribble", true}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    bool directOpen = false;
    const auto direct = begin(supervisor->applyDirectPeerRoute({}));
    const auto route = begin(supervisor->applyRoute({}, "203.0.113.7", "192.168.1.20", 1, 2, [&] {
        EXPECT_TRUE(std::holds_alternative<bool>(*direct)) << "checked after the earlier command";
        if (directOpen) throw std::runtime_error("a direct connection opened");
    }));
    directOpen = true;
    EXPECT_EQ(finish(route), Outcome<bool>(std::string("a direct connection opened")));
    EXPECT_EQ(bundle.input(0), "{\"command\":\"direct-peer-route\"}\n") << "nothing written for the route";
}

TEST_F(SupervisorFixture, WritingToAnAgentThatClosedItsInputFailsTheCommandOnly) {
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}, {"then", "closeInput"}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(true));
    const std::string input = "/proc/" + std::to_string(*supervisor->agentProcessId()) + "/fd/0";
    poll([&] { return ::access(input.c_str(), F_OK) != 0; });  // the agent has closed it
    const auto failed = applyDirectPeerRoute();
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_NE(std::get<std::string>(failed).find("Broken pipe"), std::string::npos) << std::get<std::string>(failed);
    EXPECT_TRUE(supervisor->isAgentRunning());
    ::kill(*supervisor->agentProcessId(), SIGKILL);  // it would not see its input close
}

}  // namespace
}  // namespace tolvan::hostservices
