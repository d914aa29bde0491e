#include "httpd/testing/ServiceProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvan::httpd::testing {

ServiceProcess::ServiceProcess(std::string executable, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> argStrings{executable};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto &[k, v] : environment) envStrings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    m_stdout = pipeFds[0];
    if (rc != 0) {
        ::close(m_stdout);
        throw std::runtime_error("cannot start " + executable);
    }
}

ServiceProcess::~ServiceProcess() {
    kill();
    if (m_stdout >= 0) ::close(m_stdout);
}

std::optional<std::uint16_t> ServiceProcess::waitUntilListening(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        const auto marker = m_output.find("listening on ");
        if (marker != std::string::npos) {
            const auto lineEnd = m_output.find('\n', marker);
            if (lineEnd != std::string::npos) {
                const auto colon = m_output.rfind(':', lineEnd);
                return static_cast<std::uint16_t>(std::stoi(m_output.substr(colon + 1, lineEnd - colon - 1)));
            }
        }
        pollfd p{m_stdout, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char chunk[512];
        const auto n = ::read(m_stdout, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;  // the process closed its output: it has ended
        m_output.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds deadline) {
    if (m_pid < 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the child's state
    }
}

std::optional<int> ServiceProcess::terminate(std::chrono::milliseconds deadline) {
    if (m_pid < 0) return std::nullopt;
    ::kill(m_pid, SIGTERM);
    return waitForExit(deadline);
}

std::int64_t ServiceProcess::statusKiB(const char *field) const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
    }
    throw std::runtime_error(std::string("no ") + field + " for the service");
}

std::chrono::milliseconds ServiceProcess::cpuTime() const {
    std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);  // utime, stime
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::size_t ServiceProcess::openDescriptors() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"))
        ++count;
    return count;
}

void ServiceProcess::limitDescriptors(unsigned long count) const {
    const rlimit limit{count, count};
    if (::prlimit(m_pid, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("cannot limit the service's descriptors");
}

void ServiceProcess::kill() {
    if (m_pid < 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

}  // namespace tolvan::httpd::testing
