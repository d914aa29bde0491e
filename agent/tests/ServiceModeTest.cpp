#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvan::agent::harness {
namespace {

const std::string kHostServicesText = "Host services could not start or another process owns its port.";

std::string trackedFile(const TestBundle &bundle) { return bundle.dataPath("host-helper-processes.json"); }

// Every server the bundle's fakes recorded has exited.
bool allServersGone(const TestBundle &bundle) {
    for (const char *server : {kCaddy, kControlPlane, kLiveKit}) {
        for (const auto &launch : bundle.launches(server)) {
            if (isAlive(pidOf(launch))) return false;
        }
    }
    return true;
}

TEST(ServiceMode, StartsBothServersServesAndStopsEverythingAtEndOfInput) {
    TestBundle bundle;
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");

    const auto caddy = bundle.launches(kCaddy);
    const auto controlPlane = bundle.launches(kControlPlane);
    ASSERT_EQ(caddy.size(), 1u);
    ASSERT_EQ(controlPlane.size(), 1u);
    EXPECT_TRUE(bundle.launches(kLiveKit).empty());

    const std::string data = bundle.dataDirectory();
    EXPECT_EQ(argumentsOf(caddy[0]), (std::vector<std::string>{bundle.serverPath(kCaddy), "run", "--config",
                                                               data + "/Caddyfile", "--adapter", "caddyfile"}));
    const std::map<std::string, std::string> base{{"PATH", "/usr/bin:/bin"}, {"HOME", data},
                                                  {"TMPDIR", bundle.environment().at("TMPDIR")}};
    auto caddyEnvironment = base;
    caddyEnvironment.insert({{"XDG_DATA_HOME", data + "/caddy-data"}, {"XDG_CONFIG_HOME", data + "/caddy-config"}});
    EXPECT_EQ(environmentOf(caddy[0]), caddyEnvironment);

    EXPECT_EQ(argumentsOf(controlPlane[0]), (std::vector<std::string>{bundle.serverPath(kControlPlane)}));
    auto controlPlaneEnvironment = base;
    controlPlaneEnvironment.insert({{"HOST", "127.0.0.1"},
                                    {"PORT", "8080"},
                                    {"DATABASE_PATH", data + "/control-plane.sqlite3"},
                                    {"LIVEKIT_API_KEY", "test-api-key"},
                                    {"LIVEKIT_API_SECRET", "test-api-secret"},
                                    {"PAIRING_HASH_KEY", "test-pairing-key"},
                                    {"HOST_RECOVERY_KEY", "test-recovery-key"},
                                    {"TOLVAN_REMOTE_HOST_MODE", "1"}});
    EXPECT_EQ(environmentOf(controlPlane[0]), controlPlaneEnvironment);
    EXPECT_EQ(controlPlane[0].at("env").size(), 11u);

    // Servers never read the agent's command pipe.
    EXPECT_EQ(caddy[0].at("stdin"), "/dev/null");
    EXPECT_EQ(controlPlane[0].at("stdin"), "/dev/null");

    EXPECT_EQ(readFile(data + "/Caddyfile"), "{\n http_port 8081\n https_port 8443\n}\n:8081 {\n"
                                             " respond /tolvan-remote/health \"Starting\" 503\n}\n");
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + "/host-services.log"), 0600u);
    EXPECT_EQ(readFile(trackedFile(bundle)),
              R"([{"pid":)" + std::to_string(pidOf(caddy[0])) + R"(,"executablePath":")" + bundle.serverPath(kCaddy) +
                  R"("},{"pid":)" + std::to_string(pidOf(controlPlane[0])) + R"(,"executablePath":")" +
                  bundle.serverPath(kControlPlane) + R"("}])");
    EXPECT_EQ(modeOf(trackedFile(bundle)), 0600u);

    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(allServersGone(bundle));
    EXPECT_FALSE(exists(trackedFile(bundle)));
}

TEST(ServiceMode, HandsTheIdentityCaToTheControlPlaneOnly) {
    TestBundle bundle;
    auto environment = bundle.environment();
    environment["TOLVAN_REMOTE_IDENTITY_CA_FILE"] = "/etc/tolvan/cloud ca.pem";
    AgentProcess agent({}, environment);
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    const auto controlPlane = bundle.launches(kControlPlane);
    ASSERT_EQ(controlPlane.size(), 1u);
    EXPECT_EQ(environmentOf(controlPlane[0]).at("TOLVAN_IDENTITY_CA_FILE"), "/etc/tolvan/cloud ca.pem");
    EXPECT_EQ(controlPlane[0].at("env").size(), 12u);
    EXPECT_FALSE(environmentOf(bundle.launches(kCaddy).at(0)).contains("TOLVAN_IDENTITY_CA_FILE"));
}

struct ConfigurationCase {
    const char *name;
    std::vector<std::string> arguments;
    std::map<std::string, const char *> changes;  // nullptr removes the variable
    const char *missing;
    friend void PrintTo(const ConfigurationCase &c, std::ostream *os) { *os << c.name; }
};

class ConfigurationError : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationError, IsTheOnlyLineAndExitsWithStatusOne) {
    const auto &c = GetParam();
    TestBundle bundle;
    auto environment = bundle.environment();
    for (const auto &[name, value] : c.changes) {
        if (value) environment[name] = value;
        else environment.erase(name);
    }
    AgentProcess agent(c.arguments, environment);
    EXPECT_EQ(agent.readLine(), R"({"error":"Host service configuration is missing: )" + std::string(c.missing) + R"(."})");
    EXPECT_EQ(agent.readLine(), std::nullopt);
    EXPECT_EQ(agent.waitForExit(), 1);
    EXPECT_TRUE(bundle.launches(kCaddy).empty());
}

INSTANTIATE_TEST_SUITE_P(Variables, ConfigurationError, testing::Values(
    ConfigurationCase{"EmptySecret", {}, {{"LIVEKIT_API_SECRET", ""}}, "LIVEKIT_API_SECRET"},
    ConfigurationCase{"NoBundleRoot", {"--relaunch-me"}, {{"TOLVAN_REMOTE_BUNDLE_ROOT", nullptr}}, "TOLVAN_REMOTE_BUNDLE_ROOT"},
    ConfigurationCase{"NoDataDirectory", {"--Watchdog"}, {{"TOLVAN_REMOTE_DATA_DIR", ""}}, "TOLVAN_REMOTE_DATA_DIR"},
    ConfigurationCase{"NoRecoveryKey", {"serve"}, {{"HOST_RECOVERY_KEY", nullptr}}, "HOST_RECOVERY_KEY"},
    ConfigurationCase{"FirstMissingWins", {}, {{"PAIRING_HASH_KEY", nullptr}, {"LIVEKIT_API_KEY", ""}}, "LIVEKIT_API_KEY"}),
    [](const auto &i) { return std::string(i.param.name); });

struct StartFailureCase {
    const char *name;
    std::function<void(TestBundle &)> prepare;
    const char *error;
    bool launchesNothing;
    friend void PrintTo(const StartFailureCase &c, std::ostream *os) { *os << c.name; }
};

class StartFailure : public testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailure, IsReportedAndLeavesNoServerRunning) {
    const auto &c = GetParam();
    TestBundle bundle;
    c.prepare(bundle);
    AgentProcess agent({}, bundle.environment());
    EXPECT_EQ(agent.readLine(), protocol::dumpJson(Json{{"error", c.error}}));
    EXPECT_EQ(agent.readLine(), std::nullopt);
    EXPECT_EQ(agent.waitForExit(), 1);
    EXPECT_TRUE(allServersGone(bundle));
    if (c.launchesNothing) {
        EXPECT_TRUE(bundle.launches(kCaddy).empty());
    }
    EXPECT_FALSE(exists(trackedFile(bundle)));
}

INSTANTIATE_TEST_SUITE_P(Servers, StartFailure, testing::Values(
    StartFailureCase{"CaddyMissing", [](TestBundle &b) { b.removeServer(kCaddy); },
                     "Host service configuration is missing: caddy.", true},
    StartFailureCase{"ControlPlaneNotExecutable",
                     [](TestBundle &b) {
                         b.removeServer(kControlPlane);
                         std::ofstream(b.serverPath(kControlPlane)) << "not a program";
                     },
                     "Host service configuration is missing: control-plane-x86_64.app/Contents/MacOS/control-plane.",
                     false},
    StartFailureCase{"CaddyExitsAtOnce", [](TestBundle &b) { b.setBehaviour(kCaddy, {{"mode", "exit"}}); },
                     "Caddy could not start or another process owns its port.", false},
    StartFailureCase{"ControlPlaneNeverAnswers",
                     [](TestBundle &b) { b.setBehaviour(kControlPlane, {{"mode", "silent"}}); },
                     "ControlPlane could not start or another process owns its port.", false},
    StartFailureCase{"ControlPlaneAnswersWithAnError",
                     [](TestBundle &b) { b.setBehaviour(kControlPlane, {{"status", 500}}); },
                     "ControlPlane could not start or another process owns its port.", false}),
    [](const auto &i) { return std::string(i.param.name); });

class PortTaken : public testing::TestWithParam<int> {};

TEST_P(PortTaken, RefusesToStartAndLaunchesNothing) {
    StandaloneFake holder("holder", {{"port", GetParam()}});
    TestBundle bundle;
    AgentProcess agent({}, bundle.environment());
    EXPECT_EQ(agent.readLine(), protocol::dumpJson(Json{{"error", kHostServicesText}}));
    EXPECT_EQ(agent.waitForExit(), 1);
    EXPECT_TRUE(bundle.launches(kCaddy).empty());
    EXPECT_TRUE(bundle.launches(kControlPlane).empty());
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTaken, testing::Values(8080, 2019));

TEST(ServiceMode, KeepsAnExistingCaddyfile) {
    TestBundle bundle;
    std::filesystem::create_directories(bundle.dataDirectory());
    std::ofstream(bundle.dataPath("Caddyfile")) << ":9999 {\n}\n";
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    EXPECT_EQ(readFile(bundle.dataPath("Caddyfile")), ":9999 {\n}\n");
}

TEST(CommandLoop, AnswersEveryLineInOrderAndAnEndWithoutLineFeed) {
    TestBundle bundle;
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    const std::string invalid = R"({"error":"The Mac's public route is invalid."})";
    const std::string notJson = R"({"error":"The given data was not valid JSON."})";
    const std::pair<std::string, std::string> exchanges[] = {
        {"", notJson},
        {"  ", notJson},
        {R"("ping")", notJson},
        {R"({"command":"ping"})" "\r", R"({"ready":true})"},
        {R"({"command":"PING"})", invalid},
        {R"({"command":"ping","n":1})", invalid},
        {"{\"command\":\"p\xc3ing\"}", invalid},
        {R"([])", invalid},
        {R"({"command":"route","publicIPv4":"203.0.113.7","privateIPv4":"192.168.1.20",)"
         R"("liveKitTCPPort":"65536","liveKitUDPPort":"1"})", invalid},
        {R"({"command":"route","publicIPv4":"192.168.1.10","privateIPv4":"192.168.1.20",)"
         R"("liveKitTCPPort":"1","liveKitUDPPort":"1"})", invalid},
    };
    for (const auto &[line, reply] : exchanges) EXPECT_EQ(agent.request(line), reply) << line;
    EXPECT_TRUE(bundle.launches(kLiveKit).empty());

    agent.send(R"({"command":"ping"})");
    agent.closeInput();
    EXPECT_EQ(agent.readLine(), R"({"ready":true})");
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(allServersGone(bundle));
}

TEST(CommandLoop, AReplyNobodyReadsDoesNotEndTheAgentBeforeItStopsItsServers) {
    TestBundle bundle;
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    // The agent ignores SIGPIPE for itself only: its servers keep the default action.
    const std::string status = readFile("/proc/" + std::to_string(pidOf(bundle.launches(kCaddy).at(0))) + "/status");
    const auto ignored = std::stoull(status.substr(status.find("SigIgn:") + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    agent.closeOutput();
    agent.send(R"({"command":"ping"})");
    agent.send("\n");
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(allServersGone(bundle));
    EXPECT_FALSE(exists(trackedFile(bundle)));
}

TEST(CommandLoop, ReportsAnExitedServerWithoutRestartingIt) {
    TestBundle bundle;
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    const pid_t controlPlane = pidOf(bundle.launches(kControlPlane).at(0));
    ::kill(controlPlane, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !isAlive(controlPlane); }));

    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":false})");
    EXPECT_EQ(agent.request(R"({"command":"direct-peer-route"})"), protocol::dumpJson(Json{{"error", kHostServicesText}}));
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":false})");
    EXPECT_EQ(bundle.launches(kControlPlane).size(), 1u);
    EXPECT_TRUE(bundle.launches(kLiveKit).empty());
}

TEST(ServiceMode, StopKillsAServerThatIgnoresTermination) {
    TestBundle bundle;
    bundle.setBehaviour(kCaddy, {{"ignoreTerm", true}});
    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_TRUE(allServersGone(bundle));
    EXPECT_FALSE(exists(trackedFile(bundle)));
}

}  // namespace
}  // namespace tolvan::agent::harness
