/*
 * Drives the supervisor against a scripted agent and compares what the caller gets with what the
 * agent recorded. A start takes in the secrets, the migration of older data, the launch and the
 * agent's ready line; a later command writes one JSON line and waits for one line back. A test
 * scripts the agent before it starts it, then looks at the launches, their environment and the
 * input that arrived. Timeouts are reached by advancing a manual clock.
 */
#include "SupervisorFixture.h"

#include "HostDataFiles.h"
#include "hostservices/HostDataMigration.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using keychain::KeychainPlace;

// The newline ends the request. Tests compare the agent's whole input with this text, so a second
// request or a stray byte would show.
const std::string kPing = "{\"command\":\"ping\"}\n";

TEST_F(SupervisorFixture, LaunchesTheAgentWithExactlyItsSevenVariablesAndTwoPipes) {
    ASSERT_EQ(start(), Outcome<bool>(true));
    ASSERT_EQ(bundle.launches(), 1);
    const json launch = bundle.launch(0);
    EXPECT_EQ(launch["arguments"], json::array());
    const std::string data = bundle.userDataDirectory() + "/TolvanRemoteHostServices";
    const auto key = supervisor->hostRecoveryKey();
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::regex_match(key->toStdString(), std::regex("[0-9a-f]{64}")));
    // Read from the keychain and not from the supervisor, so the environment below is checked
    // against the secrets that a later start will find.
    const auto stored = keychain.item(KeychainPlace::Primary, account::kCredentialService, "host-service-secrets:v1");
    ASSERT_TRUE(stored);
    const auto secrets = HostServiceSecrets::fromJson(protocol::parseJson(stored->toStdString()), {});
    // Compares the complete list, so a variable too many, for instance one taken over from the
    // test's own environment, fails as much as a missing one.
    EXPECT_EQ(environmentOf(0), (std::vector<std::string>{
                                    "PATH=/usr/bin:/bin",
                                    "TOLVAN_REMOTE_BUNDLE_ROOT=" + bundle.root(),
                                    "TOLVAN_REMOTE_DATA_DIR=" + data,
                                    "LIVEKIT_API_KEY=" + secrets.apiKey,
                                    "LIVEKIT_API_SECRET=" + secrets.apiSecret,
                                    "PAIRING_HASH_KEY=" + secrets.pairingKey,
                                    "HOST_RECOVERY_KEY=" + key->toStdString(),
                                }));
    const json &fds = launch["descriptors"];
    // Descriptors 0, 1 and 2 and no others: one inherited by accident would be a fourth.
    EXPECT_EQ(fds.size(), 3u) << fds.dump();
    EXPECT_TRUE(fds.value("0", "").starts_with("pipe:"));
    EXPECT_TRUE(fds.value("1", "").starts_with("pipe:"));
    EXPECT_EQ(fds.value("2", ""), "/dev/null");
    // A group id equal to the pid makes the agent the leader of its own process group, so a signal
    // to that group reaches its children but not the process that launched it.
    EXPECT_EQ(launch["processGroup"], launch["pid"]);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(bundle.input(0), "") << "nothing is written before the ready line";
    EXPECT_TRUE(supervisor->isAgentRunning());
}

TEST_F(SupervisorFixture, AllowsLoopbackRoutesOnlyWhenToldThroughAnEighthVariable) {
    // Has to come before the start, since a process gets its environment at launch.
    supervisor->allowLoopbackRoutes(true);
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto environment = environmentOf(0);
    ASSERT_EQ(environment.size(), 8u);
    EXPECT_EQ(environment.back(), "TOLVAN_REMOTE_LOOPBACK_ROUTES=1");
}

TEST_F(SupervisorFixture, HandsTheCloudCaOfTheSettingsToTheAgentForTheControlPlane) {
    // The space in the path shows that the value arrives as it is, neither quoted nor split.
    supervisor->trustIdentityCa(QStringLiteral("/etc/tolvan/cloud ca.pem"));
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto environment = environmentOf(0);
    ASSERT_EQ(environment.size(), 8u);
    EXPECT_EQ(environment.back(), "TOLVAN_REMOTE_IDENTITY_CA_FILE=/etc/tolvan/cloud ca.pem");
}

struct ReadyCase {
    const char *name;
    json behaviour;
    // Holds the returned value, an error case or an error text. While the call is still running it
    // holds std::monostate, which the wait in DecidesTheStart relies on.
    Outcome<bool> outcome;
    std::chrono::milliseconds silence = 0ms;  // virtual time that passes
    friend void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }
};

class ReadyLine : public SupervisorFixture, public testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyLine, DecidesTheStart) {
    const auto &c = GetParam();
    bundle.script(c.behaviour);
    const auto outcome = beginStart();
    // Time that passes before the launch would not count towards the wait for the ready line, so
    // the clock has to stand still until there is a pid. The second condition ends the wait when
    // the start is over before a pid was seen.
    async::runUntil([&] { return supervisor->agentProcessId() || !std::holds_alternative<std::monostate>(*outcome); });
    clock.advance(c.silence);
    EXPECT_EQ(finish(outcome), c.outcome);
    // The checks below are for failed starts, which must leave no pid, no key and no running agent
    // behind.
    if (c.outcome == Outcome<bool>(true)) return;
    EXPECT_FALSE(supervisor->agentProcessId());
    EXPECT_FALSE(supervisor->hostRecoveryKey());
    EXPECT_FALSE(supervisor->isAgentRunning());
}

const char *kInvalidJson = "(root): The given data was not valid JSON.";

// An `error` is looked at before `ready`, so {"ready":true,"error":"x"} fails with "x". An `error`
// that is not text makes the response invalid. An array is JSON of the wrong shape, while an empty
// line and a bare number are reported as no valid JSON at all. The silent agent waits for a signal
// that this test does not send, so the 15 s run out.
INSTANTIATE_TEST_SUITE_P(Lines, ReadyLine, testing::Values(
    ReadyCase{"Ready", {{"ready", R"({"ready":true})"}}, true},
    ReadyCase{"ReadyWithUnknownMembers", {{"ready", R"({"version":[1],"ready":true})"}}, true},
    ReadyCase{"StartFailure",
              {{"ready", R"({"error":"Host services could not start or another process owns its port."})"},
               {"replies", json::array()}},
              std::string("Host services could not start or another process owns its port.")},
    ReadyCase{"ErrorBeforeReady", {{"ready", R"({"ready":true,"error":"x"})"}}, std::string("x")},
    ReadyCase{"NotReady", {{"ready", R"({"ready":false})"}}, Case::invalidResponse},
    ReadyCase{"ErrorOfAnotherType", {{"ready", R"({"error":5})"}}, Case::invalidResponse},
    ReadyCase{"Array", {{"ready", "[]"}}, Case::invalidResponse},
    ReadyCase{"EmptyLine", {{"ready", ""}}, std::string(kInvalidJson)},
    ReadyCase{"BareNumber", {{"ready", "5"}}, std::string(kInvalidJson)},
    ReadyCase{"Silent", {{"readyAfterSignal", true}, {"ready", R"({"ready":true})"}}, Case::responseTimeout,
              15'000ms}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(SupervisorFixture, AnAgentThatEndsBeforeItsReadyLineHasExited) {
    // Part of a ready line, then the exit.
    std::filesystem::remove(bundle.agentPath());
    // Writes the start of a line without its end and exits with status 0. The end of the output
    // must then be reported as the agent's exit, not as invalid JSON.
    std::ofstream(bundle.agentPath()) << "#!/bin/sh\nprintf '{\"ready\"'\nexit 0\n";
    // A newly written file has no execute permission; without this the start would end with
    // missingAgent before anything ran.
    std::filesystem::permissions(bundle.agentPath(), std::filesystem::perms::owner_all);
    EXPECT_EQ(start(), Outcome<bool>(Case::agentExited));
    EXPECT_FALSE(supervisor->agentProcessId());
}

TEST_F(SupervisorFixture, TheRecoveryKeyIsSetOnlyOnceTheAgentIsReady) {
    bundle.script({{"readyAfterSignal", true}, {"ready", R"({"ready":true})"}});
    const auto outcome = beginStart();
    // SIGUSR1 ends a process that has no handler for it, so the signal below has to wait until the
    // agent has recorded its launch.
    poll([&] { return bundle.launches() == 1; });
    EXPECT_TRUE(supervisor->agentProcessId());
    EXPECT_FALSE(supervisor->hostRecoveryKey()) << "launching";
    ::kill(*supervisor->agentProcessId(), SIGUSR1);
    ASSERT_EQ(finish(outcome), Outcome<bool>(true));
    const auto first = supervisor->hostRecoveryKey();
    ASSERT_TRUE(first);
    // The key given to the caller must be the one that this launch received in its environment.
    EXPECT_EQ(first->toStdString(), environmentValue(0, "HOST_RECOVERY_KEY"));

    supervisor->stop();
    EXPECT_FALSE(supervisor->hostRecoveryKey());
    EXPECT_FALSE(supervisor->agentProcessId());
    supervisor->stop();  // changes nothing
    // The agent saw its input close exactly once; the second stop() added no event.
    EXPECT_EQ(bundle.events(0), std::vector<std::string>{"end-of-input"});

    bundle.script({{"ready", R"({"ready":true})"}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    // The recovery key is made anew for a launch, while the API secret comes from the keychain and
    // so stays the same.
    EXPECT_NE(supervisor->hostRecoveryKey(), first);
    EXPECT_EQ(environmentValue(1, "LIVEKIT_API_SECRET"), environmentValue(0, "LIVEKIT_API_SECRET"));
}

struct PingCase {
    const char *name;
    // Scripted as the only reply, because a start with an agent at hand sends just the ping.
    json reply;  // the running agent's answer to the ping
    bool relaunched;
    std::chrono::milliseconds silence = 0ms;
    friend void PrintTo(const PingCase &c, std::ostream *os) { *os << c.name; }
};

class StartWithAgent : public SupervisorFixture, public testing::WithParamInterface<PingCase> {};

TEST_P(StartWithAgent, KeepsAnAgentOnlyWhenItsPingSaysReady) {
    const auto &c = GetParam();
    bundle.script({{"ready", R"({"ready":true})"}, {"replies", json::array({c.reply})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    const auto key = supervisor->hostRecoveryKey();
    const auto outcome = beginStart();
    // The ping must have arrived before time moves, so that the 15 s of the silent case count as
    // waiting for its answer.
    poll([&] { return bundle.input(0) == kPing; });
    clock.advance(c.silence);
    ASSERT_EQ(finish(outcome), Outcome<bool>(true));

    EXPECT_EQ(bundle.input(0), kPing) << "one request";
    EXPECT_EQ(bundle.launches(), c.relaunched ? 2 : 1);
    // Equal keys mean the same launch: a kept agent keeps its key, and a relaunched one gets
    // another.
    EXPECT_EQ(supervisor->hostRecoveryKey() == key, !c.relaunched);
    EXPECT_TRUE(supervisor->isAgentRunning());
    if (c.relaunched) {
        EXPECT_EQ(bundle.events(0).back(), "end-of-input") << "the old agent was stopped";
        EXPECT_EQ(supervisor->hostRecoveryKey()->toStdString(), environmentValue(1, "HOST_RECOVERY_KEY"));
    }
}

// Only `ready` as a JSON true and without an `error` keeps the agent. Unlike a bad ready line, a
// bad answer to the ping does not fail the start: the old agent is stopped, and the ready line of
// the new one decides.
INSTANTIATE_TEST_SUITE_P(Pings, StartWithAgent, testing::Values(
    PingCase{"Ready", {{"line", R"({"ready":true})"}}, false},
    PingCase{"NotReady", {{"line", R"({"ready":false})"}}, true},
    PingCase{"ErrorReply", {{"line", R"({"error":"x","ready":true})"}}, true},
    PingCase{"ErrorOfAnotherType", {{"line", R"({"error":5})"}}, true},
    PingCase{"ReadyAsText", {{"line", R"({"ready":"true"})"}}, true},
    PingCase{"NoJson", {{"line", "ready"}}, true},
    PingCase{"Silent", {{"then", "hang"}}, true, 15'000ms}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(SupervisorFixture, AStartAfterTheAgentDiedLaunchesWithoutPinging) {
    // The agent exits on its first command instead of answering it.
    bundle.script({{"ready", R"({"ready":true})"}, {"replies", json::array({{{"then", "exit"}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(Case::agentExited));  // the reply stream ended
    // The end of the reply stream can be noticed before the end of the process, so the test waits
    // for the second before it goes on.
    poll([&] { return !supervisor->isAgentRunning(); });
    EXPECT_TRUE(supervisor->agentProcessId()) << "kept until stop()";
    EXPECT_EQ(applyRoute(), Outcome<bool>(Case::agentExited));
    ASSERT_EQ(start(), Outcome<bool>(true));
    // The input still holds just the first command: the later route failed before it wrote
    // anything, and the new start went straight to a launch.
    EXPECT_EQ(bundle.input(0), "{\"command\":\"direct-peer-route\"}\n") << "no ping, no route";
    EXPECT_EQ(bundle.launches(), 2);
}

struct RouteCase {
    const char *name;
    json reply;
    Outcome<bool> outcome;
    friend void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }
};

class RouteReply : public SupervisorFixture, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteReply, GivesTheRestartedMemberOrFails) {
    const auto &c = GetParam();
    bundle.script({{"ready", R"({"ready":true})"}, {"replies", json::array({c.reply, c.reply})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    EXPECT_EQ(applyRoute("203.0.113.7", 0), c.outcome);
    // Fixes the order of the members and the ports as text, with port 0 sent as "0". The private
    // address and the UDP port come from the helper's defaults.
    EXPECT_EQ(bundle.input(0),
              R"({"command":"route","publicIPv4":"203.0.113.7","privateIPv4":"192.168.1.20","liveKitTCPPort":"0",)"
              R"("liveKitUDPPort":"40001"})"
              "\n");
}

// The result is the `restarted` member itself, so false is a success too; when it is missing or
// not a boolean, the response is invalid. A line of 16,383 passes and one of 16,384 fails. A line
// that arrives in pieces is put together, but a piece followed by the agent's exit counts as an
// exit, not as bad JSON.
INSTANTIATE_TEST_SUITE_P(Replies, RouteReply, testing::Values(
    RouteCase{"Restarted", {{"line", R"({"restarted":true})"}}, true},
    RouteCase{"AlreadyServing", {{"line", R"({"restarted":false})"}}, false},
    RouteCase{"UnknownMembers", {{"line", R"({"note":{"a":[1]},"restarted":true})"}}, true},
    RouteCase{"EscapedSlash", {{"line", R"({"error":"a\/b"})"}}, std::string("a/b")},
    RouteCase{"RestartedAsText", {{"line", R"({"restarted":"true"})"}}, Case::invalidResponse},
    RouteCase{"Empty", {{"line", "{}"}}, Case::invalidResponse},
    RouteCase{"ErrorReply", {{"line", R"({"error":"The Mac's public route is invalid."})"}},
              std::string("The Mac's public route is invalid.")},
    RouteCase{"ErrorOfAnotherType", {{"line", R"({"error":5})"}}, Case::invalidResponse},
    RouteCase{"Array", {{"line", "[]"}}, Case::invalidResponse},
    RouteCase{"EmptyLine", {{"line", ""}}, std::string(kInvalidJson)},
    RouteCase{"Dribbled", {{"line", R"({"restarted":true})"}, {"dribble", true}}, true},
    RouteCase{"LongestLine", {{"lineOfLength", 16'383}}, true},
    RouteCase{"LineTooLong", {{"lineOfLength", 16'384}}, Case::invalidResponse},
    RouteCase{"EndsInsideTheLine", {{"write", R"({"rest)"}, {"then", "exit"}}, Case::agentExited},
    RouteCase{"Exits", {{"then", "exit"}}, Case::agentExited}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(SupervisorFixture, CommandsWithoutAgentFailWithoutWriting) {
    // No start has been made, and a command does not launch an agent by itself.
    EXPECT_EQ(applyRoute(), Outcome<bool>(Case::agentExited));
    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(Case::agentExited));
    EXPECT_EQ(bundle.launches(), 0);
}

TEST_F(SupervisorFixture, TheDirectPeerCommandAndThePortsAsDecimalText) {
    // Two different replies in a row: true for the first command and false for the second show
    // that answers are matched to requests in order.
    bundle.script({{"ready", R"({"ready":true})"},
                   {"replies", json::array({{{"line", R"({"restarted":true})"}}, {{"line", R"({"restarted":false})"}}})}});
    ASSERT_EQ(start(), Outcome<bool>(true));
    EXPECT_EQ(applyDirectPeerRoute(), Outcome<bool>(true));
    // Uses both ends of the port range, 65535 and 0, which must be written without padding or
    // separators.
    EXPECT_EQ(finish(begin(supervisor->applyRoute({}, "198.51.100.1", "10.0.0.2", 65535, 0))), Outcome<bool>(false));
    EXPECT_EQ(bundle.input(0),
              "{\"command\":\"direct-peer-route\"}\n"
              R"({"command":"route","publicIPv4":"198.51.100.1","privateIPv4":"10.0.0.2","liveKitTCPPort":"65535",)"
              R"("liveKitUDPPort":"0"})"
              "\n");
}

struct AgentFileCase {
    const char *name;
    int kind;  // 0: none, 1: a file without execute permission, 2: a directory
    friend void PrintTo(const AgentFileCase &c, std::ostream *os) { *os << c.name; }
};

class AgentFile : public SupervisorFixture, public testing::WithParamInterface<AgentFileCase> {};

TEST_P(AgentFile, ThatCannotRunIsMissing) {
    // The bundle comes with an agent, so it has to go first; for kind 0 nothing takes its place.
    std::filesystem::remove(bundle.agentPath());
    if (GetParam().kind == 1) {
        std::ofstream(bundle.agentPath()) << "#!/bin/sh\n";
        std::filesystem::permissions(bundle.agentPath(), std::filesystem::perms::owner_read);
    }
    // A directory normally has execute permission as well, so a check of the permission alone
    // would take it for an agent that can run.
    if (GetParam().kind == 2) std::filesystem::create_directory(bundle.agentPath());
    EXPECT_EQ(start(), Outcome<bool>(Case::missingAgent));
    EXPECT_EQ(HostServiceSupervisorError(Case::missingAgent).userText(),
              "Tolvan Remote's bundled Host service is missing. Reinstall the app.");
    EXPECT_FALSE(supervisor->agentProcessId());
}

INSTANTIATE_TEST_SUITE_P(Files, AgentFile, testing::Values(
    AgentFileCase{"Absent", 0}, AgentFileCase{"NotExecutable", 1}, AgentFileCase{"Directory", 2}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(SupervisorFixture, AFailedSecretOrMigrationStepLaunchesNothing) {
    // Makes one keychain read fail, so the first start ends at the secrets and the second one gets
    // as far as the migration error.
    keychain.failNext(keychain::InMemoryKeychain::Call::Read, KeychainPlace::Primary, -25308);
    EXPECT_EQ(start(), Outcome<bool>(std::string(
                           "Unable to read saved device credentials (-25308): The keychain is locked or unavailable, "
                           "and user interaction is not allowed.")));
    // std::nullopt gives a database without a `devices` table, in which the migration cannot tell
    // whether there is a host.
    makeDatabase(bundle.homeDirectory() + "/Library/Containers/com.dovrel.tolvanremote/Data/Library/"
                                          "Application Support/TolvanRemoteHostServices/control-plane.sqlite3",
                 std::nullopt);
    EXPECT_EQ(start(), Outcome<bool>(std::string("Unable to verify existing Host data: no such table: devices")));
    EXPECT_EQ(bundle.launches(), 0);
    // Covers both starts. The keychain is empty, so a second start that stored new secrets before
    // it migrated would have written to it.
    EXPECT_EQ(keychain.writes(), 0);
}

TEST_F(SupervisorFixture, MigratesTheFormerHostDataBeforeTheLaunch) {
    const std::string former = bundle.homeDirectory() +
                               "/Library/Containers/com.dovrel.tolvanremote/Data/Library/Application Support/"
                               "TolvanRemoteHostServices/control-plane.sqlite3";
    // A single host is enough for the migration to take the former database.
    makeDatabase(former, std::vector<std::string>{"host"});
    ASSERT_EQ(start(), Outcome<bool>(true));
    // Lies in the directory that the agent gets as TOLVAN_REMOTE_DATA_DIR, which is where the
    // migrated host has to be.
    const std::string target = bundle.userDataDirectory() + "/TolvanRemoteHostServices/control-plane.sqlite3";
    EXPECT_EQ(countDevices(QString::fromStdString(target), kHostDevicesFilter), 1);
    EXPECT_EQ(modeOf(target), 0600u);
}

}  // namespace
}  // namespace tolvan::hostservices
