#include "power/SystemdInhibitKeepAwake.h"

#include "process/ProcessLauncher.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tolvan::power {
namespace {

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

// The processes whose name (the kernel's, in "comm") is `name`, in the order /proc lists them:
// what "pgrep -x" would print, read here without starting a process for it. A process that
// ends meanwhile is left out.
std::vector<long> processesNamed(const std::string &procRoot, std::string_view name) {
    std::vector<long> pids;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(procRoot, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string folder = entry->path().filename().string();
        if (folder.empty() || folder.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry->path() / "comm");
        std::string comm;
        if (std::getline(file, comm) && comm == name) pids.push_back(std::stol(folder));
    }
    return pids;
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
    // The scan lists this application's own keep-awake process too; only another one counts.
    const pid_t own = isRunning() ? m_process->pid() : 0;  // 0: no process of ours runs
    std::optional<ExternalKeepAwake> found;
    for (const long pid : processesNamed(m_programs.procRoot, "systemd-inhibit")) {
        if (pid == own) continue;
        const auto other = inhibitorOf(m_programs.procRoot, pid);
        if (other && (!found || found->who.empty())) found = other;  // one that is named first
    }
    return found;
}

}  // namespace tolvan::power
