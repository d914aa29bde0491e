#include "power/SystemdInhibitKeepAwake.h"

#include "process/ProcessLauncher.h"

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tolvan::power {
namespace {

constexpr std::chrono::seconds kQueryTimeout{2};
constexpr std::chrono::seconds kStopTimeout{2};

// What another inhibitor's command line tells: whether it holds idle or sleep, and for whom. An
// unreadable one is taken to hold them, for nobody known.
std::optional<ExternalKeepAwake> inhibitorOf(const std::string &procRoot, long pid) {
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!file) return ExternalKeepAwake{};
    ExternalKeepAwake found;
    bool holds = true;  // systemd-inhibit holds idle and sleep unless told otherwise
    std::string argument;
    bool options = true;
    for (bool first = true; std::getline(file, argument, '\0'); first = false) {
        if (first || !options) continue;
        if (argument.rfind("--", 0) != 0) options = false;  // the inhibitor's command begins
        else if (argument.rfind("--who=", 0) == 0) found.who = argument.substr(6);
        else if (argument.rfind("--what=", 0) == 0) {
            const auto what = ":" + argument.substr(7) + ":";
            holds = what.find(":idle:") != std::string::npos || what.find(":sleep:") != std::string::npos;
        }
    }
    if (!holds) return std::nullopt;
    return found;
}

}  // namespace

SystemdInhibitKeepAwake::SystemdInhibitKeepAwake(process::ProcessLauncher &launcher, Programs programs)
    : m_launcher(launcher), m_programs(std::move(programs)) {}

SystemdInhibitKeepAwake::~SystemdInhibitKeepAwake() = default;  // the lock ends with this process

void SystemdInhibitKeepAwake::start() {
    process::SpawnRequest request;
    request.executable = m_programs.systemdInhibit;
    request.arguments = {"--what=idle:sleep",
                         "--who=Tolvan Remote",
                         "--why=Keep Mac Awake is on",
                         "--mode=block",
                         m_programs.tail,
                         "--pid=" + std::to_string(::getpid()),
                         "-f",
                         "/dev/null"};
    request.ownProcessGroup = true;  // a terminal's Ctrl-C ends the application, which ends it
    auto spawned = m_launcher.spawn(request);
    stop();
    m_process = std::move(spawned.process);
}

bool SystemdInhibitKeepAwake::isRunning() { return m_process && m_process->isRunning(); }

void SystemdInhibitKeepAwake::stop() {
    if (!m_process) return;
    if (m_process->isRunning()) {
        m_process->signal(SIGTERM);
        if (!m_process->waitForExit(kStopTimeout)) {
            m_process->signal(SIGKILL);
            m_process->waitForExit(kStopTimeout);
        }
    }
    m_process.reset();
}

std::optional<ExternalKeepAwake> SystemdInhibitKeepAwake::findExternal() {
    process::SpawnRequest request;
    request.executable = m_programs.pgrep;
    request.arguments = {"-x", "systemd-inhibit"};
    request.output = process::Stream::Pipe;
    std::string listed;
    try {
        const auto spawned = m_launcher.spawn(request);
        // pgrep prints a few short lines and exits, so its output fits the pipe before the wait.
        if (!spawned.process->waitForExit(kQueryTimeout)) {
            spawned.process->signal(SIGKILL);
            spawned.process->waitForExit(kQueryTimeout);
            return std::nullopt;
        }
        const auto status = spawned.process->exitStatus();
        if (!status || status->signalled || status->code != 0) return std::nullopt;
        char buffer[512];
        for (ssize_t n; (n = ::read(spawned.output.get(), buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
    } catch (const std::system_error &) {
        return std::nullopt;
    }
    // pgrep lists this application's own keep-awake process too; only another one counts.
    const pid_t own = isRunning() ? m_process->pid() : 0;  // 0: no process of ours runs
    std::istringstream lines(listed);
    std::optional<ExternalKeepAwake> found;
    for (long pid; lines >> pid;) {
        if (pid == own) continue;
        const auto other = inhibitorOf(m_programs.procRoot, pid);
        if (other && (!found || found->who.empty())) found = other;  // one that is named first
    }
    return found;
}

}  // namespace tolvan::power
