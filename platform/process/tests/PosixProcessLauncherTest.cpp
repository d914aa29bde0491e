/*
 * Runs the launcher against real processes: the fake agent for starts that succeed, and a missing
 * or non-executable file for starts that fail. The agent writes its launch record before its ready
 * line, so tests read that line first and only then look at the record or send a signal. One test
 * uses no process and checks how a descriptor's write reports a pipe that has lost its reader.
 */
#include "process/PosixProcessLauncher.h"
#include "process/testing/FakeAgentBundle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace tolvan::process {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads single bytes so that nothing after the line feed is taken from the pipe. End of input or a
// failed read also ends the line, so an agent that dies early gives a short or empty string.
std::string readLine(const FileDescriptor &fd) {
    std::string line;
    char byte = 0;
    while (fd.read(&byte, 1) == 1 && byte != '\n') line.push_back(byte);
    return line;
}

SpawnRequest agentRequest(const FakeAgentBundle &bundle) {
    SpawnRequest request;
    request.executable = bundle.agentPath();
    // B stands before A on purpose: a launcher that sorted the environment would fail the
    // comparison with the recorded order.
    request.environment = {{"TOLVAN_REMOTE_BUNDLE_ROOT", bundle.root()}, {"B", "2"}, {"A", "1"}};
    request.input = Stream::Pipe;
    request.output = Stream::Pipe;
    return request;
}

TEST(PosixProcessLauncher, StartsWithExactlyTheGivenEnvironmentStreamsAndNoOtherDescriptor) {
    FakeAgentBundle bundle;
    // A descriptor of the parent that some library left inheritable.
    const FileDescriptor leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked.isOpen());
    auto request = agentRequest(bundle);
    request.arguments = {"one", "two words"};
    request.ownProcessGroup = true;
    auto spawned = PosixProcessLauncher().spawn(request);
    ASSERT_EQ(readLine(spawned.output), R"({"ready":true})");

    const json launch = bundle.launch(0);
    EXPECT_EQ(launch["pid"], spawned.process->pid());
    // A process that leads its own group has a group id equal to its pid.
    EXPECT_EQ(launch["processGroup"], spawned.process->pid());
    EXPECT_EQ(launch["arguments"], json::array({"one", "two words"}));
    EXPECT_EQ(launch["environment"], json::array({"TOLVAN_REMOTE_BUNDLE_ROOT=" + bundle.root(), "B=2", "A=1"}));
    const json &fds = launch["descriptors"];
    // The agent leaves its own wake pipe and directory handle out of the record, so `leaked` would
    // show up here as a fourth entry.
    EXPECT_EQ(fds.size(), 3u) << fds.dump();
    EXPECT_TRUE(fds.value("0", "").starts_with("pipe:"));
    EXPECT_TRUE(fds.value("1", "").starts_with("pipe:"));
    EXPECT_EQ(fds.value("2", ""), "/dev/null");
    EXPECT_FALSE(spawned.error.isOpen());

    // This is the only write end, so closing it gives the agent end of input, on which it exits
    // with status 0 by default.
    spawned.input.close();
    EXPECT_TRUE(spawned.process->waitForExit(30s));
    EXPECT_EQ(spawned.process->exitStatus(), (ExitStatus{false, 0}));
    EXPECT_EQ(bundle.events(0), std::vector<std::string>{"end-of-input"});
}

TEST(PosixProcessLauncher, ABoundedWaitReturnsWhileTheProcessRunsAndASignalEndsIt) {
    FakeAgentBundle bundle;
    auto spawned = PosixProcessLauncher().spawn(agentRequest(bundle));
    ASSERT_EQ(readLine(spawned.output), R"({"ready":true})");
    EXPECT_TRUE(spawned.process->isRunning());
    // The agent is waiting for input at this point, so a zero timeout has to come back false, with
    // no exit status yet.
    EXPECT_FALSE(spawned.process->waitForExit(0ms));
    EXPECT_FALSE(spawned.process->exitStatus());

    spawned.process->signal(SIGKILL);
    EXPECT_TRUE(spawned.process->waitForExit(30s));
    // With the first member true the number is the signal that ended the process, not an exit
    // code.
    EXPECT_EQ(spawned.process->exitStatus(), (ExitStatus{true, SIGKILL}));
    EXPECT_FALSE(spawned.process->isRunning());
    // Reaped: the pid is no child of ours any more.
    EXPECT_EQ(::waitpid(spawned.process->pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(PosixProcessLauncher, WritingToAPipeWithoutReaderFailsInsteadOfRaisingSigpipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor readEnd(fds[0]);
    const FileDescriptor writeEnd(fds[1]);
    readEnd.close();
    // SIGPIPE's default action would end this test process here.
    errno = 0;
    EXPECT_EQ(writeEnd.write("x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    // Had the write merely blocked SIGPIPE, the signal would still be pending and would strike
    // once unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE was taken back";
}

// One way for a launch to fail, with the errno value that the exception must carry.
struct FailureCase {
    const char *name;
    int mode;  // of the file put at the executable's path; 0: no file
    int error;
    // Without this, GoogleTest would print a failing case as raw bytes.
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
};

class SpawnFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SpawnFailure, IsTheSystemsError) {
    const auto &c = GetParam();
    FakeAgentBundle bundle;
    const std::string path = bundle.root() + "/program";
    // Mode 0 leaves the path empty, which gives ENOENT; 0644 creates a script without any execute
    // bit, which gives EACCES.
    if (c.mode) {
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
    }
    SpawnRequest request;
    request.executable = path;
    request.input = Stream::Pipe;
    try {
        PosixProcessLauncher().spawn(request);
        FAIL() << "started";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), c.error);
    }
}

// The lambda puts the case's name into the test's name, as in
// Files/SpawnFailure.IsTheSystemsError/Missing.
INSTANTIATE_TEST_SUITE_P(Files, SpawnFailure, testing::Values(
    FailureCase{"Missing", 0, ENOENT},
    FailureCase{"NotExecutable", 0644, EACCES}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::process
