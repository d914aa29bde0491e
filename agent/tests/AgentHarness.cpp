#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvan::agent::harness {
namespace fs = std::filesystem;

namespace {

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment,
            posix_spawn_file_actions_t *actions) {
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp;
    for (const auto &[name, value] : environment) envp.push_back(name + "=" + value);
    auto a = pointers(argv);
    auto e = pointers(envp);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0].c_str(), actions, nullptr, a.data(), e.data());
    if (error != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Kills the recorded fakes of `launchFile` that still run `executable`.
void killRecorded(const std::string &launchFile, const std::string &executable) {
    std::ifstream in(launchFile);
    std::string line;
    const std::string target = fs::weakly_canonical(executable).string();
    while (std::getline(in, line)) {
        const auto pid = protocol::parseJson(line).at("pid").get<pid_t>();
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == target) ::kill(pid, SIGKILL);
    }
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvan-agent-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(m_path, error);
}

TestBundle::TestBundle() : m_root(m_dir.path() + "/Tolvan Remote.app"), m_data(m_dir.path() + "/data") {
    fs::create_directories(m_root + "/Contents/Helpers/HostServices");
    fs::create_symlink(AGENT_SENTREL, m_root + "/Contents/Helpers/Sentrel");
    for (const char *server : {kCaddy, kControlPlane, kLiveKit}) linkServer(server, AGENT_FAKE_SERVER);
}

TestBundle::~TestBundle() {
    for (const char *server : {kCaddy, kControlPlane, kLiveKit}) {
        killRecorded(serverPath(server) + ".launches", AGENT_FAKE_SERVER);
    }
}

std::string TestBundle::serverPath(const std::string &relativePath) const {
    return m_root + "/Contents/Helpers/HostServices/" + relativePath;
}

void TestBundle::setBehaviour(const std::string &relativePath, const Json &behaviour) const {
    std::ofstream(serverPath(relativePath) + ".fake") << protocol::dumpJson(behaviour);
}

void TestBundle::removeServer(const std::string &relativePath) const { fs::remove(serverPath(relativePath)); }

void TestBundle::linkServer(const std::string &relativePath, const std::string &target) const {
    const fs::path path = serverPath(relativePath);
    fs::create_directories(path.parent_path());
    fs::remove(path);
    fs::create_symlink(target, path);
}

std::vector<Json> TestBundle::launches(const std::string &relativePath) const {
    std::vector<Json> out;
    std::ifstream in(serverPath(relativePath) + ".launches");
    std::string line;
    while (std::getline(in, line)) out.push_back(protocol::parseJson(line));
    return out;
}

std::map<std::string, std::string> TestBundle::environment() const {
    return {{"TOLVAN_REMOTE_BUNDLE_ROOT", m_root},     {"TOLVAN_REMOTE_DATA_DIR", m_data},
            {"LIVEKIT_API_KEY", "test-api-key"},       {"LIVEKIT_API_SECRET", "test-api-secret"},
            {"PAIRING_HASH_KEY", "test-pairing-key"},  {"HOST_RECOVERY_KEY", "test-recovery-key"},
            {"TMPDIR", m_dir.path()},                  {"AGENT_ONLY_VARIABLE", "not for servers"}};
}

AgentProcess::AgentProcess(const std::vector<std::string> &arguments,
                           const std::map<std::string, std::string> &environment) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv{AGENT_SENTREL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_pid = spawn(argv, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    m_output = out[0];
    std::signal(SIGPIPE, SIG_IGN);
}

AgentProcess::~AgentProcess() {
    closeInput();
    if (waitForExit(15s) == -1 && !m_reaped) {
        kill(SIGKILL);
        waitForExit(5s);
    }
    if (m_output >= 0) ::close(m_output);
}

void AgentProcess::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_input, bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("the agent's input is closed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AgentProcess::closeInput() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
}

void AgentProcess::closeOutput() {
    if (m_output >= 0) ::close(m_output);
    m_output = -1;
}

std::optional<std::string> AgentProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_output, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(m_output, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string AgentProcess::request(const std::string &line) {
    send(line + "\n");
    return readLine().value_or("(no reply)");
}

int AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (m_reaped) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

void AgentProcess::kill(int signal) {
    if (!m_reaped) ::kill(m_pid, signal);
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool isAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string &path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

unsigned modeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::map<std::string, std::string> environmentOf(const Json &launch) {
    std::map<std::string, std::string> out;
    for (const auto &entry : launch.at("env")) {
        const auto text = entry.get<std::string>();
        const auto eq = text.find('=');
        out[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return out;
}

std::vector<std::string> argumentsOf(const Json &launch) {
    std::vector<std::string> out;
    for (const auto &a : launch.at("argv")) out.push_back(a.get<std::string>());
    return out;
}

StandaloneFake::StandaloneFake(const std::string &name, const Json &behaviour, const std::string &folder)
    : m_path((folder.empty() ? m_dir.path() : folder) + "/" + name) {
    if (!folder.empty()) fs::create_directories(folder);
    fs::create_symlink(AGENT_FAKE_SERVER, m_path);
    std::ofstream(m_path + ".fake") << protocol::dumpJson(behaviour);
    m_pid = spawn({m_path}, {}, nullptr);
    if (behaviour.contains("port")) {
        const int port = behaviour.at("port").get<int>();
        if (!eventually([&] { return canConnect(port); })) ADD_FAILURE() << "port " << port << " never opened";
    }
}

StandaloneFake::~StandaloneFake() { kill(); }

void StandaloneFake::kill() {
    if (m_pid < 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

HttpAnswer httpGet(int port, const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    HttpAnswer answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string response;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = response.find("\r\n\r\n");
        if (response.size() > 12 && headEnd != std::string::npos) {
            answer.status = std::stoi(response.substr(9, 3));
            answer.body = response.substr(headEnd + 4);
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace tolvan::agent::harness
