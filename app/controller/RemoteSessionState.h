#pragma once
#include "account/ClientInstallation.h"
#include "account/RegisteredHostEndpoint.h"
#include "async/Observable.h"
#include "async/TaskHandle.h"
#include "controller/ControllerTunnel.h"
#include "controller/HostAvailability.h"
#include "controller/Uptime.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostConnectionState.h"
#include "core/OnlineHost.h"
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"
#include "core/SessionConnection.h"
#include "core/Url.h"
#include "core/Uuid.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::room {
class RemoteVideoTrack;
class VideoRenderer;
}  // namespace tolvan::room

namespace tolvan::controller {

class ScreenFrameObserver;

// Everything the controller's session knows, in one place: the observable properties the views
// read (each a Published value of this model's change signal) and the stored state that the
// session's parts share. The parts read and write it directly; the model hands views read-only
// access. Main thread only.
struct RemoteSessionState {
    RemoteSessionState() = default;
    RemoteSessionState(const RemoteSessionState &) = delete;
    RemoteSessionState &operator=(const RemoteSessionState &) = delete;

    template <class T>
    using Published = async::Published<T>;
    using WallTime = std::chrono::system_clock::time_point;

    // Announces every assignment of one of the properties below; declared before them.
    async::ChangeSignal changed;

    // What connectionError says of a connection asked of a host held busy, and statusMessage of a
    // session request that the host refused as busy; the error goes once the selected host is no
    // longer held busy.
    static inline const QString kBusyHostText = QStringLiteral("This Mac is busy with another device.");

    // Observable properties.
    Published<std::optional<account::ClientInstallation>> installation{std::nullopt, changed};
    Published<bool> hasResolvedClientIdentity{false, changed};
    Published<protocol::HostConnectionState> connectionState{protocol::HostConnectionState::offline(), changed};
    Published<QString> statusMessage{QStringLiteral("Loading online Macs…"), changed};
    Published<std::shared_ptr<room::RemoteVideoTrack>> remoteVideoTrack{nullptr, changed};
    Published<std::shared_ptr<room::RemoteVideoTrack>> directVideoTrack{nullptr, changed};
    Published<protocol::Uuid> videoViewRefreshID{protocol::Uuid::random(), changed};
    Published<std::vector<protocol::RemoteDisplay>> availableDisplays{{}, changed};
    Published<std::vector<protocol::RemoteDesktop>> availableDesktops{{}, changed};
    Published<std::optional<std::uint32_t>> activeDisplayID{std::nullopt, changed};
    Published<std::optional<QString>> clipboardNotice{std::nullopt, changed};
    Published<HostAvailability> hostAvailability{{}, changed};
    Published<std::optional<QString>> connectionError{std::nullopt, changed};
    Published<std::optional<protocol::Uuid>> selectedHostID{std::nullopt, changed};
    // A directory refresh, or a view's availability refresh, is under way: another is not started.
    Published<bool> isRefreshingHosts{false, changed};
    Published<bool> hasResolvedHostAvailability{false, changed};
    Published<std::optional<QString>> directoryError{std::nullopt, changed};
    Published<std::optional<WallTime>> connectedAt{std::nullopt, changed};
    Published<bool> isAppInBackground{false, changed};
    Published<std::set<protocol::Uuid>> busyHostIDs{{}, changed};
    Published<std::set<protocol::Uuid>> publiclyReachableHostIDs{{}, changed};

    // Account and identity.
    std::optional<std::string> authenticatedUserID;
    std::optional<std::string> macHostCredential;  // this computer's own host credential
    std::optional<protocol::Uuid> excludedHostID;  // this computer's own host id, never offered
    std::optional<protocol::ControlPlaneClient> controlPlane;

    // Directory.
    std::map<protocol::Uuid, account::RegisteredHostEndpoint> hostDirectory;
    std::map<protocol::Uuid, protocol::Url> pairedHostEndpoints;
    std::set<protocol::Uuid> busyFromRejectedConnectIDs;
    std::optional<WallTime> nextDirectoryRetryAt;

    // Connection control.
    std::optional<protocol::OnlineHost> desiredHost;  // none: no connection is wanted
    bool desiredHostIsPaired = false;
    std::optional<protocol::Uuid> connectionAttemptID;  // the running loop's generation
    std::shared_ptr<async::TaskHandle> connectTask;
    std::shared_ptr<async::TaskHandle> attemptTask;
    std::shared_ptr<async::TaskHandle> connectionTimeoutTask;
    std::string connectionStage = "Contacting Mac";
    bool isEndingLocally = false;
    std::shared_ptr<ControllerTunnel> directPeerTunnel;

    // Granted session.
    std::optional<protocol::Uuid> activeSessionId;
    std::optional<std::string> activeSessionCredential;
    std::optional<protocol::ControlPlaneClient> activeSessionControlPlane;
    // The room identity of the session's host; only it may send the controller messages.
    std::optional<std::string> activeSessionHostIdentity;
    std::set<protocol::Uuid> pendingClipboardRequests;
    std::uint64_t sequence = 0;  // the last envelope's number; never reset

    // Screen and liveness.
    std::optional<std::string> remoteVideoTrackSID;
    std::shared_ptr<room::VideoRenderer> frameObserver;
    std::shared_ptr<ScreenFrameObserver> directFrameObserver;
    std::optional<Uptime> lastDecodedFrameAt;
    Uptime waitingForTrackSince{0};
    std::uint64_t lastReceiptFrameNumber = 0;
    Uptime lastDirectLivenessAt{0};
    bool mediaFailed = false;

    // The online host whose id is selectedHostID, or none.
    std::optional<protocol::OnlineHost> selectedHost() const;
    // Records a granted session with `host`: its id, the credential that ends it (the session's
    // own, else `deviceCredential`), the control plane that granted it and the host's identity.
    void recordGrantedSession(const protocol::OnlineHost &host, const protocol::SessionConnection &session,
                              protocol::ControlPlaneClient grantedBy, std::optional<std::string> deviceCredential);
    // The room identity of a host: "host-" and its device id in lower case.
    static std::string hostIdentity(const protocol::Uuid &hostDeviceId);
};

}  // namespace tolvan::controller
