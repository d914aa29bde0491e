#pragma once
#include "account/HostInstallation.h"
#include "async/Observable.h"
#include "async/TaskHandle.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostConnectionState.h"
#include "core/HostReadiness.h"
#include "core/PairedMac.h"
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"
#include "core/ScreenReceiptGate.h"
#include "core/Url.h"
#include "core/Uuid.h"
#include "host/ConnectedHostDevice.h"
#include "host/HostTunnel.h"
#include "host/KeepAwakeStatus.h"
#include "host/ScreenCapturer.h"
#include "host/SessionRoute.h"
#include "room/LocalTrackPublication.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::host {

// Everything the host runtime knows, in one place: the observable properties that the dashboard
// and the menu-bar item read (each a Published value of this state's change signal: a new
// observer hears the current value, every assignment is told, an equal one too, and announced on
// `changed`) and the stored state that the model's parts share. The parts read and write it
// directly; views get read-only access. Holds ("next ... at") are monotonic instants of the
// model's clock. Main thread only.
struct HostAppState {
    HostAppState() = default;
    HostAppState(const HostAppState &) = delete;
    HostAppState &operator=(const HostAppState &) = delete;

    template <class T>
    using Published = async::Published<T>;
    using Instant = std::chrono::steady_clock::time_point;
    using Task = std::shared_ptr<async::TaskHandle>;

    // Announces every assignment of one of the properties below; declared before them.
    async::ChangeSignal changed;

    // Observable properties, in the dashboard's order.
    Published<protocol::HostReadiness> readiness{{}, changed};
    Published<protocol::PermissionState> eventPostingPermission{protocol::PermissionState::unknown, changed};
    Published<bool> showPermissionRestartPrompt{false, changed};
    Published<QString> permissionRestartQuestion{QStringLiteral("Added Tolvan Remote and turned it on?"), changed};
    Published<protocol::HostConnectionState> connectionState{protocol::HostConnectionState::offline(), changed};
    Published<QString> statusMessage{QStringLiteral("Starting Tolvan Remote…"), changed};
    Published<std::vector<protocol::RemoteDisplay>> availableDisplays{{}, changed};
    Published<std::vector<protocol::RemoteDesktop>> availableDesktops{{}, changed};
    Published<bool> desktopInventoryAvailable{false, changed};
    Published<std::optional<std::uint32_t>> activeDisplayID{std::nullopt, changed};
    Published<std::vector<ConnectedHostDevice>> connectedDevices{{}, changed};
    Published<KeepAwakeStatus> keepAwakeStatus{KeepAwakeStatus::disabled, changed};
    // Whom another keep-awake process holds the computer awake for, while the status is external;
    // "" when that is not known (and in the other states).
    Published<QString> keepAwakeHolder{QString(), changed};
    Published<bool> hasServiceError{false, changed};
    Published<std::optional<QString>> serviceErrorCode{std::nullopt, changed};
    Published<std::optional<QString>> serviceErrorMessage{std::nullopt, changed};
    Published<bool> ownershipConflict{false, changed};
    Published<std::optional<QString>> previousOwnerEmail{std::nullopt, changed};
    Published<std::optional<QString>> permissionRequestError{std::nullopt, changed};
    Published<std::optional<QString>> pairCode{std::nullopt, changed};
    Published<std::vector<protocol::PairedMac>> pairedMacs{{}, changed};
    Published<std::optional<QString>> pairingError{std::nullopt, changed};
    Published<bool> isUpdatingPair{false, changed};
    Published<std::optional<protocol::Uuid>> localHostDeviceID{std::nullopt, changed};
    Published<std::optional<account::HostInstallation>> installation{std::nullopt, changed};

    // Direct peer tunnel and screen.
    std::shared_ptr<HostTunnel> directPeerTunnel;  // while direct availability is advertised
    std::shared_ptr<ScreenCapturer> fullDisplayCapturer;

    // Tasks.
    Task serviceTask;  // runs the start-up pipeline
    Task sessionPollTask;
    std::optional<protocol::Uuid> sessionPollGeneration;  // a poll loop of another generation ends
    Task transferCleanupTask;

    // The session in progress.
    std::optional<protocol::ControlPlaneClient> sessionControlPlane;
    std::optional<protocol::Uuid> activeSessionId;
    std::optional<SessionRoute> activeSessionRoute;       // how the session in progress was connected
    std::optional<protocol::Uuid> locallyEndedSessionId;  // the last session this host ended itself
    std::set<std::uint32_t> displayIDs;                   // the capturable displays of the last inventory
    std::optional<room::LocalTrackPublication> screenPublication;
    std::uint64_t hostSequence = 0;  // of the host's data-channel messages
    std::optional<protocol::ScreenReceiptGate> screenReceiptGate;
    Task screenReceiptWatchdog;

    // The hosting run.
    std::optional<std::string> authenticatedUserID;  // the signed-in user the host runs for
    std::uint64_t hostingRun = 0;                    // counts the runs that startHosting began
    std::optional<protocol::Url> lastPublishedEndpoint;
    std::optional<QString> lastPublishedDisplayName;
    std::optional<Instant> nextPrimaryDirectoryCheckAt;
    bool didCheckLegacyPrimary = false;
    bool didAttemptTransferCleanup = false;

    // Pairing and controller records.
    std::optional<QString> registeredPairCode;
    std::optional<Instant> nextPairRefreshAt;
    std::optional<std::string> lastPublishedHistoryKey;
    std::optional<Instant> nextHistoryRetryAt;
    Task legacyHistoryTask;
    std::optional<Instant> nextLegacyHistoryRetryAt;

    // Desktops.
    Task activeSpaceTask;  // the desktop-change listener
    Task desktopInventoryRetryTask;

    // The room identity of the controller of the session in progress: "client-" and its device id
    // in lower case; none without a session or without a device id.
    std::optional<std::string> controllerIdentity() const {
        const auto &devices = connectedDevices.value();
        if (!activeSessionId || devices.empty() || !devices.front().clientDeviceId) return std::nullopt;
        return "client-" + devices.front().clientDeviceId->toLowerString();
    }

    // Whether `installation` is set and names `hostDeviceId`.
    bool hasInstallationFor(const protocol::Uuid &hostDeviceId) const {
        return installation.value() && installation.value()->hostDeviceId == hostDeviceId;
    }
};

}  // namespace tolvan::host
