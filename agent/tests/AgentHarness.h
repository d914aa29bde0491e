#pragma once
// Runs the real agent binary against a temporary bundle whose servers are the scriptable fake
// server, and reads what the fakes recorded.
#include "core/JsonCodec.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tolvan::agent::harness {

using protocol::Json;
using namespace std::chrono_literals;

inline constexpr const char *kCaddy = "caddy";
inline constexpr const char *kControlPlane = "control-plane-x86_64.app/Contents/MacOS/control-plane";
inline constexpr const char *kLiveKit = "livekit-server";

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// A bundle with the test agent at Contents/Helpers/Sentrel and the fake server as each of the
// three servers (serving at once), plus an empty data directory beside it. On destruction it
// kills every fake it recorded that still runs, so that a failed test leaves nothing behind.
class TestBundle {
public:
    TestBundle();
    ~TestBundle();

    const std::string &root() const { return m_root; }
    const std::string &dataDirectory() const { return m_data; }
    std::string serverPath(const std::string &relativePath) const;
    std::string dataPath(const std::string &name) const { return m_data + "/" + name; }

    // Writes the fake's behaviour file for one server.
    void setBehaviour(const std::string &relativePath, const Json &behaviour) const;
    void removeServer(const std::string &relativePath) const;
    // Links `relativePath` to another executable.
    void linkServer(const std::string &relativePath, const std::string &target) const;
    // One record per start of that server, oldest first.
    std::vector<Json> launches(const std::string &relativePath) const;
    // The environment a supervisor gives the agent.
    std::map<std::string, std::string> environment() const;

private:
    TempDir m_dir;
    std::string m_root;
    std::string m_data;
};

// A running agent with piped standard input and output.
class AgentProcess {
public:
    AgentProcess(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment);
    // Closes the agent's input and gives it time to stop its servers; kills it if it does not exit.
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    pid_t pid() const { return m_pid; }
    void send(std::string_view bytes);
    void closeInput();
    void closeOutput();  // the application stops reading the agent's replies
    // The next line of standard output without its line feed; none at its end or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 60s);
    // Sends one request line and returns the reply line.
    std::string request(const std::string &line);
    // The exit status, or -1 after `timeout` or when it was killed by a signal.
    int waitForExit(std::chrono::milliseconds timeout = 30s);
    void kill(int signal);

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    bool m_reaped = false;
    int m_status = -1;
};

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s);
// Whether the process exists and is not a zombie.
bool isAlive(pid_t pid);
std::string readFile(const std::string &path);
bool exists(const std::string &path);
unsigned modeOf(const std::string &path);
// The "NAME=value" entries of a fake's recorded environment, as a map.
std::map<std::string, std::string> environmentOf(const Json &launch);
std::vector<std::string> argumentsOf(const Json &launch);
inline pid_t pidOf(const Json &launch) { return launch.at("pid").get<pid_t>(); }

// The fake server started by the test itself, outside any bundle, as "<temp>/<name>"; killed on
// destruction. With a "port" in its behaviour the constructor waits until the port accepts.
class StandaloneFake {
public:
    // In `folder` (created when missing) instead of a temporary one of its own when given.
    StandaloneFake(const std::string &name, const Json &behaviour, const std::string &folder = {});
    ~StandaloneFake();
    StandaloneFake(const StandaloneFake &) = delete;
    StandaloneFake &operator=(const StandaloneFake &) = delete;
    pid_t pid() const { return m_pid; }
    const std::string &path() const { return m_path; }
    void kill();

private:
    TempDir m_dir;
    std::string m_path;
    pid_t m_pid = -1;
};

struct HttpAnswer {
    int status = 0;  // 0 when nothing answered
    std::string body;
};
// A plain GET to 127.0.0.1.
HttpAnswer httpGet(int port, const std::string &path);

}  // namespace tolvan::agent::harness
