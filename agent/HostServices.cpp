#include "HostServices.h"

#include "Files.h"
#include "HostServiceFailure.h"
#include "ProcessInfo.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvan::agent {
namespace {

using namespace std::chrono_literals;

const LoopbackUrl kControlPlaneHealth{8080, "/tolvan-remote/health"};
const LoopbackUrl kCaddyAdmin{2019, "/config/"};
const LoopbackUrl kMediaServer{7880, "/"};

constexpr const char *kCaddy = "caddy";
constexpr const char *kControlPlane = "control-plane-x86_64.app/Contents/MacOS/control-plane";
constexpr const char *kMediaServerExecutable = "livekit-server";

// A server coming up is probed every 10 ms, so that one ready a moment after its launch is taken
// then and not at the next quarter second (the agent's start waits for two servers, a route for a
// third), for as long as 40 probes 0.25 s apart took: 10 s.
constexpr auto kHealthWait = 10s;
constexpr auto kHealthInterval = 10ms;
// How long a server gets to exit after SIGTERM before it is killed: a server that ignores the
// signal must not hang the agent, and with it the application's quit.
constexpr auto kStopGrace = 5s;
constexpr int kOrphanWaits = 20;
constexpr auto kOrphanWaitInterval = 100ms;

constexpr std::string_view kBootstrapCaddyfile =
    "{\n"
    " http_port 8081\n"
    " https_port 8443\n"
    "}\n"
    ":8081 {\n"
    " respond /tolvan-remote/health \"Starting\" 503\n"
    "}\n";

std::string temporaryDirectory() {
    const char *tmp = ::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

HostServices::HostServices(const EnvironmentLookup &environment)
    : m_bundleRoot(files::withoutTrailingSlash(requiredEnvironmentValue("TOLVAN_REMOTE_BUNDLE_ROOT", environment))),
      m_dataDirectory(files::withoutTrailingSlash(requiredEnvironmentValue("TOLVAN_REMOTE_DATA_DIR", environment))),
      m_apiKey(requiredEnvironmentValue("LIVEKIT_API_KEY", environment)),
      m_apiSecret(requiredEnvironmentValue("LIVEKIT_API_SECRET", environment)),
      m_pairingKey(requiredEnvironmentValue("PAIRING_HASH_KEY", environment)),
      m_hostRecoveryKey(requiredEnvironmentValue("HOST_RECOVERY_KEY", environment)),
      m_temporaryDirectory(temporaryDirectory()),
      m_loopbackRoutes(environment("TOLVAN_REMOTE_LOOPBACK_ROUTES") == "1"),
      m_identityCaFile(environment("TOLVAN_REMOTE_IDENTITY_CA_FILE").value_or("")),
      m_helperState(dataPath("host-helper-processes.json")) {
    // The directory holds the media keys, Caddy's private keys and the servers' log: owner only.
    files::createDirectories(m_dataDirectory, 0700);
    const std::string log = dataPath("host-services.log");
    m_log = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_log < 0) files::throwSystemError("Could not open", log);
}

HostServices::~HostServices() {
    if (m_log >= 0) ::close(m_log);
}

std::string HostServices::requiredEnvironmentValue(const std::string &name, const EnvironmentLookup &environment) {
    auto value = environment(name);
    if (!value || value->empty()) throw HostServiceFailure::missing(name);
    return *value;
}

std::string HostServices::serverFolder() const { return m_bundleRoot + "/Contents/Helpers/HostServices/"; }

std::string HostServices::dataPath(std::string_view name) const { return files::join(m_dataDirectory, name); }

// MARK: start, health, stop

void HostServices::start() {
    terminateStaleHelpers();
    if (probeHealth(kControlPlaneHealth) || probeHealth(kCaddyAdmin)) {
        throw HostServiceFailure::unavailable("Host services");
    }
    const std::string caddyfile = dataPath("Caddyfile");
    if (!files::itemExists(caddyfile)) files::writeAtomically(caddyfile, kBootstrapCaddyfile);
    try {
        m_caddy = launchHelper(kCaddy, {"run", "--config", caddyfile, "--adapter", "caddyfile"},
                               {{"XDG_DATA_HOME", dataPath("caddy-data")}, {"XDG_CONFIG_HOME", dataPath("caddy-config")}});
        waitUntilHealthy("Caddy", *m_caddy, kCaddyAdmin);
        Environment controlPlane{{"HOST", "127.0.0.1"},
                                 {"PORT", "8080"},
                                 {"DATABASE_PATH", dataPath("control-plane.sqlite3")},
                                 {"LIVEKIT_API_KEY", m_apiKey},
                                 {"LIVEKIT_API_SECRET", m_apiSecret},
                                 {"PAIRING_HASH_KEY", m_pairingKey},
                                 {"HOST_RECOVERY_KEY", m_hostRecoveryKey},
                                 {"TOLVAN_REMOTE_HOST_MODE", "1"}};
        if (!m_identityCaFile.empty()) controlPlane.emplace_back("TOLVAN_IDENTITY_CA_FILE", m_identityCaFile);
        m_controlPlane = launchHelper(kControlPlane, {}, controlPlane);
        waitUntilHealthy("ControlPlane", *m_controlPlane, kControlPlaneHealth);
    } catch (const std::exception &) {
        stop();
        throw;
    }
}

bool HostServices::isHealthy() {
    if (!isRunning(m_controlPlane) || !isRunning(m_caddy)) return false;
    const bool controlPlane = probeHealth(kControlPlaneHealth);
    const bool caddy = probeHealth(kCaddyAdmin);
    return controlPlane && caddy;
}

void HostServices::stop() {
    stopHelper(m_livekit);
    stopHelper(m_controlPlane);
    stopHelper(m_caddy);
    if (m_log >= 0) {
        ::close(m_log);
        m_log = -1;
    }
}

bool HostServices::isRunning(std::optional<HelperProcess> &process) { return process && process->isRunning(); }

void HostServices::stopHelper(std::optional<HelperProcess> &process) {
    if (!process) return;
    process->terminate(kStopGrace);
    untrackHelper(process);
    process.reset();
}

HelperProcess HostServices::launchHelper(const std::string &relativePath, const std::vector<std::string> &arguments,
                                         const Environment &entries) {
    const std::string executable = serverFolder() + relativePath;
    if (!isExecutableFile(executable)) throw HostServiceFailure::missing(relativePath);

    Environment environment{{"PATH", "/usr/bin:/bin"}, {"HOME", m_dataDirectory}, {"TMPDIR", m_temporaryDirectory}};
    for (const auto &entry : entries) {
        const auto same = std::find_if(environment.begin(), environment.end(),
                                       [&](const auto &e) { return e.first == entry.first; });
        if (same != environment.end()) same->second = entry.second;
        else environment.push_back(entry);
    }
    std::vector<std::string> envp;
    for (const auto &[name, value] : environment) envp.push_back(name + "=" + value);

    HelperProcess process = HelperProcess::spawn(executable, arguments, envp, m_log);
    m_trackedHelpers.push_back({process.pid(), executable});
    try {
        persistTrackedHelpers();
    } catch (const std::system_error &) {
        m_trackedHelpers.pop_back();
        process.terminate(kStopGrace);
        throw;
    }
    return process;
}

void HostServices::waitUntilHealthy(const std::string &name, HelperProcess &process, const LoopbackUrl &url) {
    const auto deadline = std::chrono::steady_clock::now() + kHealthWait;
    for (;;) {
        if (!process.isRunning()) throw HostServiceFailure::unavailable(name);
        if (probeHealth(url)) return;
        if (std::chrono::steady_clock::now() >= deadline) throw HostServiceFailure::unavailable(name);
        std::this_thread::sleep_for(kHealthInterval);
    }
}

// MARK: media server routes

bool HostServices::isValidIPv4(std::string_view address, bool isPublic, bool allowLoopback) {
    std::uint32_t octets[4] = {};
    std::size_t count = 0;
    for (std::size_t begin = 0;; ++count) {
        const std::size_t dot = address.find('.', begin);
        const auto value = parseUnsignedDecimal(address.substr(begin, dot - begin), 255);
        if (!value || count == 4) return false;
        octets[count] = *value;
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    if (count != 3) return false;
    const std::uint32_t a = octets[0];
    const std::uint32_t b = octets[1];
    if (a == 127) return allowLoopback;
    if (a == 0 || a >= 224 || (a == 169 && b == 254)) return false;
    if (!isPublic) return true;
    return !(a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 172 && b >= 16 && b <= 31) ||
             (a == 192 && b == 168));
}

bool HostServices::useDirectPeerRoute() { return restartMediaServerIfNeeded(MediaRoute::loopback()); }

bool HostServices::applyRoute(const std::string &publicIPv4, const std::string &privateIPv4,
                              std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort) {
    if (!isValidIPv4(publicIPv4, true, m_loopbackRoutes) || !isValidIPv4(privateIPv4, false, m_loopbackRoutes))
        throw HostServiceFailure::invalidRoute();
    return restartMediaServerIfNeeded({publicIPv4, privateIPv4, liveKitTCPPort, liveKitUDPPort});
}

bool HostServices::restartMediaServerIfNeeded(const MediaRoute &route) {
    if (!isRunning(m_controlPlane) || !isRunning(m_caddy)) throw HostServiceFailure::unavailable("Host services");
    if (m_currentRoute == route && isRunning(m_livekit) && probeHealth(kMediaServer)) return false;
    restartMediaServer(route);
    m_currentRoute = route;
    return true;
}

void HostServices::restartMediaServer(const MediaRoute &route) {
    stopHelper(m_livekit);
    // No server runs the former route any more. Were it kept, a new server that fails its wait but
    // answers later, on the failed request's command line, would pass for the former route.
    m_currentRoute.reset();
    const std::string keyFile = dataPath("livekit-keys");
    files::writeAtomically(keyFile, m_apiKey + ": " + m_apiSecret + "\n");
    files::setMode(keyFile, 0600);
    m_livekit = launchHelper(kMediaServerExecutable, route.arguments(keyFile), {});
    waitUntilHealthy("LiveKit", *m_livekit, kMediaServer);
}

// MARK: tracked helpers

void HostServices::persistTrackedHelpers() { m_helperState.write(m_trackedHelpers); }

void HostServices::untrackHelper(const std::optional<HelperProcess> &process) {
    if (!process) return;
    std::erase_if(m_trackedHelpers, [&](const TrackedHostHelper &r) { return r.pid == process->pid(); });
    try {
        persistTrackedHelpers();
    } catch (const std::system_error &) {
        // The record is gone from memory; a stale line in the file only makes the next start look again.
    }
}

bool HostServices::runsRecordedExecutable(const TrackedHostHelper &record) const {
    // The process's executable has its links resolved (caddy is a link to the system's Caddy),
    // so the recorded path is compared resolved as well. A reused pid runs another program.
    const auto running = processinfo::executablePath(record.pid);
    return running && *running == validUtf8(files::resolved(record.executablePath));
}

bool HostServices::isOrphanedServer(const TrackedHostHelper &record) const {
    if (record.pid < 2 || !files::isInsideDirectory(record.executablePath, serverFolder())) return false;
    if (!runsRecordedExecutable(record)) return false;
    // Orphans are re-parented to init or to the nearest subreaper; a server whose parent is still
    // an agent of this bundle belongs to a live agent.
    const auto parent = processinfo::parentPid(record.pid);
    if (!parent) return false;
    if (*parent == 1) return true;
    const auto parentExecutable = processinfo::executablePath(*parent);
    return parentExecutable != validUtf8(files::resolved(m_bundleRoot + "/Contents/Helpers/Sentrel"));
}

void HostServices::terminateStaleHelpers() {
    if (!m_helperState.exists()) return;
    const std::vector<TrackedHostHelper> records = m_helperState.read();
    auto anyOrphan = [&] {
        return std::any_of(records.begin(), records.end(), [&](const auto &r) { return isOrphanedServer(r); });
    };
    auto waitForOrphans = [&] {
        for (int i = 0; i < kOrphanWaits && anyOrphan(); ++i) std::this_thread::sleep_for(kOrphanWaitInterval);
    };
    for (const auto &record : records) {
        if (isOrphanedServer(record)) ::kill(record.pid, SIGTERM);
    }
    waitForOrphans();
    // An orphan that ignores SIGTERM would otherwise keep its port and fail every later start.
    bool killed = false;
    for (const auto &record : records) {
        if (isOrphanedServer(record)) {
            ::kill(record.pid, SIGKILL);
            killed = true;
        }
    }
    if (killed) waitForOrphans();

    // Every record whose process still runs its executable stays tracked for the next start to look
    // at again, also one outside the server folder that was never signalled; a record whose process
    // is gone or runs another program goes.
    m_trackedHelpers.clear();
    std::copy_if(records.begin(), records.end(), std::back_inserter(m_trackedHelpers),
                 [&](const auto &r) { return runsRecordedExecutable(r); });
    persistTrackedHelpers();
}

}  // namespace tolvan::agent
