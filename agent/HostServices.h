#pragma once
#include "HealthProbe.h"
#include "HelperProcess.h"
#include "MediaRoute.h"
#include "TrackedHelperFile.h"
#include "TrackedHostHelper.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::agent {

// The service mode's one object: the configuration from the environment, the data directory and
// its log, the three server processes (Caddy, the control plane, the media server), the servers
// this run tracks, and the media server's current route. Single-threaded; every call blocks until
// done. Failures are HostServiceFailure, std::system_error or protocol::DecodingError.
class HostServices {
public:
    // Returns a variable's value, or none when it is not set.
    using EnvironmentLookup = std::function<std::optional<std::string>(const std::string &name)>;

    // Reads the configuration, creates the data directory (0700) and opens the servers' log
    // (created 0600).
    explicit HostServices(const EnvironmentLookup &environment);
    ~HostServices();
    HostServices(const HostServices &) = delete;
    HostServices &operator=(const HostServices &) = delete;

    // Ends orphaned servers of an earlier run, checks that no server port answers yet, then starts
    // Caddy and the control plane and waits until both answer. A failed start stops what it launched.
    void start();
    // Whether Caddy and the control plane run and answer. Restarts nothing.
    bool isHealthy();
    // Stops the media server, the control plane and Caddy, in that order, and closes the log.
    void stop();

    // Runs the media server on the loopback route; true when it was (re)started for it.
    bool useDirectPeerRoute();
    // Runs the media server on the given public route; true when it was (re)started for it.
    bool applyRoute(const std::string &publicIPv4, const std::string &privateIPv4, std::uint16_t liveKitTCPPort,
                    std::uint16_t liveKitUDPPort);

    // Dotted-quad check; the public rules also exclude private, shared and link-local ranges.
    // Loopback addresses count only with `allowLoopback`, for a router that is a local stand-in.
    static bool isValidIPv4(std::string_view address, bool isPublic, bool allowLoopback = false);
    // The variable's value, or HostServiceFailure::missing when it is absent or empty.
    static std::string requiredEnvironmentValue(const std::string &name, const EnvironmentLookup &environment);

private:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    HelperProcess launchHelper(const std::string &relativePath, const std::vector<std::string> &arguments,
                               const Environment &entries);
    void waitUntilHealthy(const std::string &name, HelperProcess &process, const LoopbackUrl &url);
    bool isRunning(std::optional<HelperProcess> &process);
    void stopHelper(std::optional<HelperProcess> &process);
    bool restartMediaServerIfNeeded(const MediaRoute &route);
    void restartMediaServer(const MediaRoute &route);

    void terminateStaleHelpers();
    void persistTrackedHelpers();
    void untrackHelper(const std::optional<HelperProcess> &process);
    bool runsRecordedExecutable(const TrackedHostHelper &record) const;
    bool isOrphanedServer(const TrackedHostHelper &record) const;

    std::string serverFolder() const;
    std::string dataPath(std::string_view name) const;

    std::string m_bundleRoot;
    std::string m_dataDirectory;
    std::string m_apiKey;
    std::string m_apiSecret;
    std::string m_pairingKey;
    std::string m_hostRecoveryKey;
    std::string m_temporaryDirectory;
    bool m_loopbackRoutes = false;  // TOLVAN_REMOTE_LOOPBACK_ROUTES=1: the router is on loopback
    std::string m_identityCaFile;   // TOLVAN_REMOTE_IDENTITY_CA_FILE: handed to the control plane
    int m_log = -1;
    TrackedHelperFile m_helperState;
    std::vector<TrackedHostHelper> m_trackedHelpers;
    std::optional<HelperProcess> m_controlPlane;
    std::optional<HelperProcess> m_caddy;
    std::optional<HelperProcess> m_livekit;
    std::optional<MediaRoute> m_currentRoute;
};

}  // namespace tolvan::agent
