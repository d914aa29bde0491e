/*
 * Starts the agent in its --relaunch and --watchdog modes and checks when it opens the installed
 * application. The application is a fake that appends a record to a file beside itself on each
 * start, so counting those records tells how often it was opened. The fixture builds a new
 * installed bundle for each test, and afterwards kills the applications still running and removes
 * the bundle.
 */
#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvan::agent::harness {
namespace {

namespace fs = std::filesystem;

const std::string kInstalled = AGENT_INSTALLED_BUNDLE;
const std::string kApplication = kInstalled + "/Contents/MacOS/tolvan-remote";

// The installed bundle holds a copy of the fake as the application, so that its processes are
// told apart from every other fake by their executable.
class LaunchModes : public testing::Test {
protected:
    void SetUp() override {
        // Records left by an interrupted run would otherwise be counted as launches of this test.
        fs::remove_all(kInstalled);
        fs::create_directories(fs::path(kApplication).parent_path());
        fs::copy_file(AGENT_FAKE_SERVER, kApplication);
    }
    void TearDown() override {
        for (const auto &launch : launches()) {
            const pid_t pid = launch.at("pid").get<pid_t>();
            // The executable is compared because a recorded pid may have ended and been given to
            // another process. With the error code a vanished process yields an empty path instead
            // of an exception, and nothing is killed.
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == kApplication) ::kill(pid, SIGKILL);
        }
        // Must come after the kills: once the file is deleted, Linux adds " (deleted)" to the
        // /proc link and the comparison would no longer match.
        fs::remove_all(kInstalled);
    }
    // A missing record file gives an empty list, so tests can poll this before the first launch.
    static std::vector<Json> launches() {
        std::vector<Json> out;
        std::ifstream in(kApplication + ".launches");
        std::string line;
        while (std::getline(in, line)) out.push_back(protocol::parseJson(line));
        return out;
    }
    // A pid that no process has any more.
    static pid_t gonePid() {
        // The child leaves through _exit so that it runs none of the test program's exit handlers.
        // Waiting for it matters too, since an unreaped child would keep its pid as a zombie.
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }
};

struct RefusedCase {
    const char *name;
    // A function rather than a fixed list, because the pid is known only when the test runs.
    std::function<std::vector<std::string>(pid_t gone)> arguments;
    friend void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
};

class RelaunchRefusal : public LaunchModes, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RelaunchRefusal, ExitsWithoutOpeningAnything) {
    // The pid is already gone, so if the arguments were accepted there would be nothing to wait
    // for and the application would open promptly.
    AgentProcess agent(GetParam().arguments(gonePid()), {});
    EXPECT_EQ(agent.waitForExit(), 0);
    std::this_thread::sleep_for(500ms);  // an open would have been recorded by now
    EXPECT_TRUE(launches().empty());
}

// 2147483648 is one more than a signed 32-bit pid can hold. The bundle path has to match exactly,
// as even a trailing slash is refused.
INSTANTIATE_TEST_SUITE_P(Arguments, RelaunchRefusal, testing::Values(
    RefusedCase{"PidZero", [](pid_t) { return std::vector<std::string>{"--relaunch", "0", kInstalled}; }},
    RefusedCase{"PidNegative", [](pid_t p) { return std::vector<std::string>{"--relaunch", "-" + std::to_string(p), kInstalled}; }},
    RefusedCase{"PidNotANumber", [](pid_t) { return std::vector<std::string>{"--relaunch", "12a", kInstalled}; }},
    RefusedCase{"PidBeyond32Bits", [](pid_t) { return std::vector<std::string>{"--relaunch", "2147483648", kInstalled}; }},
    RefusedCase{"PidWithBlank", [](pid_t p) { return std::vector<std::string>{"--relaunch", " " + std::to_string(p), kInstalled}; }},
    RefusedCase{"OtherPath", [](pid_t p) { return std::vector<std::string>{"--relaunch", std::to_string(p), kInstalled + "/"}; }},
    RefusedCase{"NoPath", [](pid_t p) { return std::vector<std::string>{"--relaunch", std::to_string(p)}; }},
    RefusedCase{"ExtraArgument", [](pid_t p) { return std::vector<std::string>{"--relaunch", std::to_string(p), kInstalled, "x"}; }}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(LaunchModes, RelaunchOpensTheApplicationOnceTheOldProcessIsGone) {
    std::optional<StandaloneFake> old;
    // Optional, so that the old process can be ended in the middle of the test by resetting it.
    old.emplace("old-application", Json::object());
    // The plus sign shows that a signed positive pid is accepted, unlike the refused forms above.
    AgentProcess agent({"--relaunch", "+" + std::to_string(old->pid()), kInstalled}, {});
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(launches().empty());  // still waiting for the old process
    old.reset();
    ASSERT_TRUE(eventually([] { return !launches().empty(); }));
    EXPECT_EQ(agent.waitForExit(), 0);
    const Json app = launches().at(0);
    // Detached: a session of its own, null standard streams, not the agent's child.
    EXPECT_NE(app.at("sid").get<pid_t>(), ::getsid(0));
    EXPECT_EQ(app.at("stdin"), "/dev/null");
    EXPECT_NE(app.at("ppid").get<pid_t>(), agent.pid());
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(LaunchModes, WatchdogOpensTheApplicationWhenItIsNotRunning) {
    // The relaunch arguments after --watchdog must not change the mode.
    AgentProcess watchdog({"--watchdog", "--relaunch", "1"}, {});
    // Generous on a busy machine: one missed look costs the watchdog's whole interval.
    ASSERT_TRUE(eventually([] { return launches().size() == 1; }, 15s));
    // While it runs the watchdog only looks.
    std::this_thread::sleep_for(7500ms);
    // Still one record after several seconds: a running application is not opened a second time.
    EXPECT_EQ(launches().size(), 1u);
    ::kill(launches().at(0).at("pid").get<pid_t>(), SIGKILL);
    EXPECT_TRUE(eventually([] { return launches().size() == 2; }, 10s));
    // Ended before TearDown kills the application, which a live watchdog would answer by opening
    // it again.
    watchdog.kill(SIGKILL);
}

TEST_F(LaunchModes, WatchdogWaitsForAnInstallation) {
    // SetUp has already installed the application, so it is taken away to let the watchdog start
    // with nothing to open.
    fs::remove_all(kInstalled);
    AgentProcess watchdog({"--watchdog"}, {});
    std::this_thread::sleep_for(500ms);
    fs::create_directories(fs::path(kApplication).parent_path());
    fs::copy_file(AGENT_FAKE_SERVER, kApplication);
    EXPECT_TRUE(eventually([] { return launches().size() == 1; }, 10s));
    watchdog.kill(SIGKILL);
}

}  // namespace
}  // namespace tolvan::agent::harness
