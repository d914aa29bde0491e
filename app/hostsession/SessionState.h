#pragma once
#include "async/Generations.h"
#include "async/Observable.h"
#include "async/TaskHandle.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"
#include "core/ScreenReceiptGate.h"
#include "core/Uuid.h"
#include "host/ConnectedHostDevice.h"
#include "hostsession/ScreenCapturer.h"
#include "hostsession/SessionRoute.h"
#include "room/LocalTrackPublication.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::hostsession {

// What the host's session handling knows: the observable properties that the dashboard and the
// menu-bar item read (each a Published value of this state's change signal: a new observer hears
// the current value, every assignment is told, an equal one too, and announced on `changed`), and
// the stored state of the session in progress, its displays and its tasks. Written only by the
// parts of HostSessionHandling, which owns it; everyone else gets a const view. Main thread only.
struct SessionState {
    SessionState() = default;
    SessionState(const SessionState &) = delete;
    SessionState &operator=(const SessionState &) = delete;

    template <class T>
    using Published = async::Published<T>;
    using Task = std::shared_ptr<async::TaskHandle>;

    // Announces every assignment of one of the properties below; declared before them.
    async::ChangeSignal changed;

    // Observable properties.
    Published<std::vector<protocol::RemoteDisplay>> availableDisplays{{}, changed};
    Published<std::vector<protocol::RemoteDesktop>> availableDesktops{{}, changed};
    Published<bool> desktopInventoryAvailable{false, changed};
    Published<std::optional<std::uint32_t>> activeDisplayID{std::nullopt, changed};
    Published<std::vector<host::ConnectedHostDevice>> connectedDevices{{}, changed};

    // The session in progress.
    std::optional<protocol::Uuid> activeSessionId;
    std::optional<SessionRoute> activeSessionRoute;       // how the session in progress was connected
    std::optional<protocol::Uuid> locallyEndedSessionId;  // the last session this host ended itself
    std::optional<protocol::ControlPlaneClient> sessionControlPlane;
    std::optional<room::LocalTrackPublication> screenPublication;
    std::shared_ptr<ScreenCapturer> fullDisplayCapturer;
    std::optional<protocol::ScreenReceiptGate> screenReceiptGate;
    Task screenReceiptWatchdog;
    std::uint64_t hostSequence = 0;  // of the host's data-channel messages, over every session

    // The displays and desktops.
    std::set<std::uint32_t> displayIDs;  // the capturable displays of the last inventory
    Task desktopInventoryRetryTask;
    Task activeSpaceTask;  // the desktop-change listener

    // The session poll: one loop at a time, each of its own generation; a newer one, or the
    // loop's stop, retires the one before.
    Task sessionPollTask;
    async::Generations sessionPollGenerations;

    // The room identity of the controller of the session in progress: "client-" and its device id
    // in lower case; none without a session or without a device id.
    std::optional<std::string> controllerIdentity() const {
        const auto &devices = connectedDevices.value();
        if (!activeSessionId || devices.empty() || !devices.front().clientDeviceId) return std::nullopt;
        return "client-" + devices.front().clientDeviceId->toLowerString();
    }
};

}  // namespace tolvan::hostsession
