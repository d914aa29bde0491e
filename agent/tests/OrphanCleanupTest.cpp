#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvan::agent::harness {
namespace {

std::string trackedFile(const TestBundle &bundle) { return bundle.dataPath("host-helper-processes.json"); }

std::vector<pid_t> trackedPids(const TestBundle &bundle) {
    std::vector<pid_t> out;
    for (const auto &record : protocol::parseJson(readFile(trackedFile(bundle)))) out.push_back(record.at("pid").get<pid_t>());
    return out;
}

std::string record(pid_t pid, const std::string &path) {
    return protocol::dumpJson(Json{{"pid", pid}, {"executablePath", path}});
}

class KilledAgent : public testing::TestWithParam<bool> {};

TEST_P(KilledAgent, LeavesServersThatTheNextStartEnds) {
    const bool mediaServerIgnoresTermination = GetParam();
    TestBundle bundle;
    if (mediaServerIgnoresTermination) bundle.setBehaviour(kLiveKit, {{"ignoreTerm", true}});
    std::vector<pid_t> orphans;
    {
        AgentProcess first({}, bundle.environment());
        ASSERT_EQ(first.readLine(), R"({"ready":true})");
        ASSERT_EQ(first.request(R"({"command":"direct-peer-route"})"), R"({"restarted":true})");
        first.kill(SIGKILL);
        ASSERT_EQ(first.waitForExit(), -1);
        orphans = trackedPids(bundle);
    }
    ASSERT_EQ(orphans.size(), 3u);
    for (const pid_t pid : orphans) EXPECT_TRUE(isAlive(pid));

    AgentProcess second({}, bundle.environment());
    ASSERT_EQ(second.readLine(), R"({"ready":true})");
    for (const pid_t pid : orphans) EXPECT_FALSE(isAlive(pid)) << pid;
    const auto current = trackedPids(bundle);
    EXPECT_EQ(current, (std::vector<pid_t>{pidOf(bundle.launches(kCaddy).at(1)), pidOf(bundle.launches(kControlPlane).at(1))}));
    second.closeInput();
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_FALSE(exists(trackedFile(bundle)));
}

INSTANTIATE_TEST_SUITE_P(Servers, KilledAgent, testing::Values(false, true),
                         [](const auto &i) { return i.param ? "OneIgnoresTermination" : "AllTerminate"; });

TEST(OrphanCleanup, LeavesTheServersOfALiveAgentAlone) {
    TestBundle bundle;
    AgentProcess first({}, bundle.environment());
    ASSERT_EQ(first.readLine(), R"({"ready":true})");
    const auto running = trackedPids(bundle);

    AgentProcess second({}, bundle.environment());
    EXPECT_EQ(second.readLine(), R"({"error":"Host services could not start or another process owns its port."})");
    EXPECT_EQ(second.waitForExit(), 1);
    for (const pid_t pid : running) EXPECT_TRUE(isAlive(pid));
    EXPECT_EQ(trackedPids(bundle), running);
    EXPECT_EQ(first.request(R"({"command":"ping"})"), R"({"ready":true})");
}

TEST(OrphanCleanup, NeverSignalsARecordOutsideTheServerFolderAndKeepsItWhileItRuns) {
    TestBundle bundle;
    // Processes running their recorded executable, none of them a server of the bundle: one
    // recorded as it is, one spelt from the server folder with ".." segments up to the root, and
    // one in a folder beside the server folder reached with "..".
    StandaloneFake outsider("outside-server", Json::object());
    StandaloneFake climber("climbing-server", Json::object());
    StandaloneFake sleeper("sleeper", Json::object(), bundle.root() + "/Contents/Helpers/HostServicesY");
    std::filesystem::create_directories(bundle.dataDirectory());
    std::string climbing = bundle.serverPath("");
    for (const auto &part : std::filesystem::path(bundle.serverPath("x")).parent_path().relative_path()) {
        if (!part.empty()) climbing += "../";
    }
    climbing += climber.path().substr(1);
    ASSERT_EQ(std::filesystem::canonical(climbing), std::filesystem::canonical(climber.path()));
    const std::string beside = bundle.serverPath("../HostServicesY/sleeper");
    ASSERT_EQ(std::filesystem::canonical(beside), std::filesystem::canonical(sleeper.path()));
    const std::string kept =
        record(outsider.pid(), outsider.path()) + "," + record(climber.pid(), climbing) + "," + record(sleeper.pid(), beside);
    // Records whose process does not run the recorded executable: a live process recorded with a
    // ".." spelling of a file that is not there, and a process that is gone.
    const std::string dropped = record(outsider.pid(), bundle.serverPath("../HostServicesY/gone")) + "," +
                                record(999999999, climbing) + "," + record(0, bundle.serverPath(kCaddy)) + "," +
                                record(1, bundle.serverPath(kCaddy));
    std::ofstream(trackedFile(bundle)) << "[" << dropped << "," << kept << "]";

    AgentProcess agent({}, bundle.environment());
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    for (const pid_t pid : {outsider.pid(), climber.pid(), sleeper.pid()}) EXPECT_TRUE(isAlive(pid)) << pid;
    EXPECT_EQ(trackedPids(bundle), (std::vector<pid_t>{outsider.pid(), climber.pid(), sleeper.pid(),
                                                       pidOf(bundle.launches(kCaddy).at(0)),
                                                       pidOf(bundle.launches(kControlPlane).at(0))}));
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    // The stop untracks only this run's servers; the next start looks at the others again.
    EXPECT_EQ(readFile(trackedFile(bundle)), "[" + kept + "]");
    for (const pid_t pid : {outsider.pid(), climber.pid(), sleeper.pid()}) EXPECT_TRUE(isAlive(pid)) << pid;
}

struct FileCase {
    const char *name;
    const char *content;
    const char *error;  // nullptr: the start succeeds
    friend void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }
};

class TrackedFileContent : public testing::TestWithParam<FileCase> {};

TEST_P(TrackedFileContent, IsReadBeforeAnythingStarts) {
    const auto &c = GetParam();
    TestBundle bundle;
    std::filesystem::create_directories(bundle.dataDirectory());
    std::ofstream(trackedFile(bundle)) << c.content;
    AgentProcess agent({}, bundle.environment());
    if (c.error) {
        EXPECT_EQ(agent.readLine(), protocol::dumpJson(Json{{"error", c.error}}));
        EXPECT_EQ(agent.waitForExit(), 1);
        EXPECT_EQ(readFile(trackedFile(bundle)), c.content);
        EXPECT_TRUE(bundle.launches(kCaddy).empty());
    } else {
        ASSERT_EQ(agent.readLine(), R"({"ready":true})");
        agent.closeInput();
        EXPECT_EQ(agent.waitForExit(), 0);
        EXPECT_FALSE(exists(trackedFile(bundle)));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TrackedFileContent, testing::Values(
    FileCase{"EmptyList", "[]", nullptr},
    FileCase{"VanishedProcess", R"([{"pid":999999999,"executablePath":"/nowhere/caddy"}])", nullptr},
    FileCase{"NotJson", "[{", "(root): The given data was not valid JSON."},
    FileCase{"PidAsString", R"([{"pid":"12","executablePath":"/x"}])",
             "[0].pid: Expected to decode signed integer but found a string instead."}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::agent::harness
