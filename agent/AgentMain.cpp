#include "AgentMain.h"

#include "CommandLoop.h"
#include "DetachedLaunch.h"
#include "Files.h"
#include "HostServices.h"
#include "ProcessInfo.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unistd.h>

namespace tolvan::agent {
namespace {

using namespace std::chrono_literals;

std::string applicationExecutable(const std::string &bundle) { return bundle + "/Contents/MacOS/tolvan-remote"; }

// A decimal signed 32-bit integer: an optional sign, then digits only.
std::optional<std::int32_t> parseInt32(const std::string &text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

int agentMain(const std::vector<std::string> &arguments, const std::string &installedBundle) {
    if (arguments.size() > 1 && arguments[1] == "--watchdog") return runWatchdog(installedBundle);
    if (arguments.size() > 1 && arguments[1] == "--relaunch") return runRelaunch(arguments, installedBundle);
    return runService();
}

int runWatchdog(const std::string &installedBundle) {
    const std::string executable = applicationExecutable(installedBundle);
    for (;;) {
        if (processinfo::processesOfUserRunning(executable).empty() && files::itemExists(installedBundle)) {
            launchDetached(executable);  // a failed start is tried again next cycle
            std::this_thread::sleep_for(5s);
        } else {
            std::this_thread::sleep_for(2s);
        }
    }
}

int runRelaunch(const std::vector<std::string> &arguments, const std::string &installedBundle) {
    if (arguments.size() != 4 || arguments[3] != installedBundle) return 0;
    const auto pid = parseInt32(arguments[2]);
    if (!pid || *pid <= 0) return 0;
    for (int attempt = 0; attempt < 150; ++attempt) {
        if (::kill(*pid, 0) != 0 && errno == ESRCH) {
            std::this_thread::sleep_for(300ms);
            launchDetached(applicationExecutable(installedBundle));
            return 0;
        }
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

int runService() {
    // A reply written after the application closed its end must fail with EPIPE, not end the
    // agent: the end of input follows, and with it the orderly stop of the servers.
    std::signal(SIGPIPE, SIG_IGN);
    const HostServices::EnvironmentLookup environment = [](const std::string &name) -> std::optional<std::string> {
        const char *value = ::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    std::optional<HostServices> services;
    try {
        services.emplace(environment);
        services->start();
    } catch (const std::runtime_error &e) {  // HostServiceFailure, file, process and decoding errors
        writeReply(STDOUT_FILENO, protocol::Json{{"error", e.what()}});
        return 1;
    }
    runCommandLoop(*services, STDIN_FILENO, STDOUT_FILENO);
    return 0;
}

}  // namespace tolvan::agent
