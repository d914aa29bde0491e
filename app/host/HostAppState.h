#pragma once
#include "account/HostInstallation.h"
#include "async/Observable.h"
#include "async/TaskHandle.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostConnectionState.h"
#include "core/HostReadiness.h"
#include "core/PairedMac.h"
#include "core/Url.h"
#include "core/Uuid.h"
#include "host/HostTunnel.h"
#include "host/KeepAwakeStatus.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::host {

// What the host runtime knows of hosting: the observable properties that the dashboard and the
// menu-bar item read (each a Published value of this state's change signal: a new observer hears
// the current value, every assignment is told, an equal one too, and announced on `changed`) and
// the stored state that the model's parts share. The session in progress, its displays and
// devices are the session handling's own (hostsession/SessionState.h). The model's parts read and
// write this directly; views get read-only access. Holds ("next ... at") are monotonic instants
// of the model's clock. Main thread only.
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

    // The direct peer tunnel, while direct availability is advertised.
    std::shared_ptr<HostTunnel> directPeerTunnel;

    // The tasks of the hosting run (the session poll is the session's); a new run and a sign-out
    // cancel them together (cancelHostingTasks()).
    Task serviceTask;  // runs the start-up pipeline
    Task transferCleanupTask;
    Task legacyHistoryTask;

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
    std::optional<Instant> nextLegacyHistoryRetryAt;

    // Cancels the tasks of the hosting run: the service task (kept, so that a caller may wait for
    // it and the next run replaces it), the transfer clean-up and the history import (forgotten,
    // with the import's hold).
    void cancelHostingTasks() {
        if (serviceTask) serviceTask->cancel();
        for (auto *task : {&transferCleanupTask, &legacyHistoryTask}) {
            if (*task) (*task)->cancel();
            task->reset();
        }
        nextLegacyHistoryRetryAt.reset();
    }

    // Whether `installation` is set and names `hostDeviceId`.
    bool hasInstallationFor(const protocol::Uuid &hostDeviceId) const {
        return installation.value() && installation.value()->hostDeviceId == hostDeviceId;
    }
};

}  // namespace tolvan::host
