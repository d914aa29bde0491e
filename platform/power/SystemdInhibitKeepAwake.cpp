#include "power/SystemdInhibitKeepAwake.h"

#include "process/ProcessLauncher.h"

#include <csignal>
#include <optional>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tolvan::power {
namespace {

constexpr std::chrono::seconds kQueryTimeout{2};
constexpr std::chrono::seconds kStopTimeout{2};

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

bool SystemdInhibitKeepAwake::isExternalRunning() {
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
            return false;
        }
        const auto status = spawned.process->exitStatus();
        if (!status || status->signalled || status->code != 0) return false;
        char buffer[512];
        for (ssize_t n; (n = ::read(spawned.output.get(), buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
    } catch (const std::system_error &) {
        return false;
    }
    // pgrep lists this application's own keep-awake process too; only another one counts.
    const pid_t own = isRunning() ? m_process->pid() : 0;  // 0: no process of ours runs
    std::istringstream lines(listed);
    for (long pid; lines >> pid;) {
        if (pid != own) return true;
    }
    return false;
}

}  // namespace tolvan::power
