#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"
#include "controller/DirectPeerProxyEndpoints.h"
#include "core/Uuid.h"
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/DirectSignalDocument.h"
#include "tunnel/DirectSignalStore.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "tunnel/RemoteCandidatePolicy.h"
#include "tunnel/WebRtcDirectDataChannel.h"
#include "webrtc/PeerConnection.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::tunnel {

using controller::DirectPeerProxyEndpoints;

// What a tunnel needs of the process. The references must outlive every tunnel made with it.
struct DirectPeerEnvironment {
    realtimedb::RealtimeDatabase &database;
    async::Clock &clock;
    // The signed-in account's user id; none while nobody is signed in.
    std::function<std::optional<std::string>()> signedInUserID;
    // One factory per tunnel.
    std::function<std::unique_ptr<webrtc::PeerConnectionFactory>()> makeFactory;
    // The one STUN server, "stun:host:port".
    std::string stunServerURL;
    DirectTunnelMultiplexer::Options multiplexer = DirectTunnelMultiplexer::defaultOptions();
    // The controller's loopback listener ports in place of DirectTunnelPortMap::kListeners' own
    // (0: any free port, for tests).
    std::optional<std::array<quint16, 3>> localPorts;
    // Keeps what the references above point into alive for as long as a tunnel lives.
    std::shared_ptr<void> owner;
};

// One WebRTC peer session between a controller and a host that reach each other without a
// public route, signalled through documents of the realtime database below "directSessions/
// <user id>", with one ordered data channel carrying the multiplexer.
//
// A controller-role tunnel is made for one connection attempt: connect() writes an offer, waits
// at most 35 s until the data channel is open and returns the loopback URLs of the host's
// control plane and media server. A host-role tunnel listens (startHostListening()) for offers
// addressed to this host under its own user's root, answers one at a time, and while the host is
// busy answers up to four more with busy-request tunnels that only carry streams; a new offer of
// the busy session's own controller replaces the host's connection instead. A host resets and
// listens again after a failed answer, an ICE failure, a closed data channel, ICE "disconnected"
// for longer than 12 s, a removed document, a peer beyond the multiplexer's bounds, or 60 s of a
// connection without a session; a controller then only reports itself closed (isOpen() false).
//
// Documents leave the database: each side removes its expired documents and the controller its
// own earlier ones, and while the host holds a connection it keeps that document's expiry ahead,
// so that an expired document is one nobody uses.
//
// Main thread only; the peer connection's and the database's callbacks arrive there.
class DirectPeerTunnel : public std::enable_shared_from_this<DirectPeerTunnel>,
                         private webrtc::PeerConnectionDelegate {
public:
    enum class Role { host, controller };
    using MessageHandler = DirectTunnelMultiplexer::MessageHandler;
    // Awaited before the host answers an offer that is not a busy request; its failure refuses it.
    using ConnectionPreparation = std::function<QCoro::Task<>(std::stop_token)>;
    // Called with a new peer connection before any description is made: on the host right after
    // the connection is made and before the offer is applied (not on busy-request tunnels), on the
    // controller after the connection is made and before the offer is created. It may add media,
    // for example the host's send-only screen track "tolvan-remote-direct-screen".
    using PreparePeer = std::function<void(webrtc::PeerConnection &)>;
    // The host's direct screen: started on a display of the answered connection, stopped.
    using StartScreenShare = std::function<QCoro::Task<>(std::stop_token, webrtc::PeerConnection &, std::uint32_t)>;
    using StopScreenShare = std::function<QCoro::Task<>()>;
    // The peer's video of the current connection arrived (the controller's view of the host's screen).
    using VideoTrackHandler = std::function<void(std::shared_ptr<room::RemoteVideoTrack>)>;

    static constexpr const char *kChannelLabel = "tolvan-remote-direct-v1";
    static constexpr std::chrono::seconds kOpenLimit{35};
    static constexpr std::chrono::milliseconds kOfferLifetime{180'000};
    // ICE "disconnected" for longer than this counts as failed.
    static constexpr std::chrono::seconds kDisconnectedLimit{12};
    // A host's connection that carries no session for this long is given up, so that an idle
    // peer does not keep every other device's offer waiting.
    static constexpr std::chrono::seconds kIdleLimit{60};
    // While the host holds a connection, this often its document's expiry is moved on to a full
    // offer lifetime from then.
    static constexpr std::chrono::seconds kExpiryRenewal{60};
    // The peer's candidates that RemoteCandidatePolicy holds back are checked only when the
    // connection has not come up this long after the first of them came.
    static constexpr std::chrono::seconds kHeldCandidateGrace{1};
    static constexpr std::size_t kMaxBusyRequestPeers = 4;
    // Host: while it listens, its availability document is written this often, and counts for
    // this long after each write.
    static constexpr std::chrono::seconds kAvailabilityRefresh{20};
    static constexpr std::chrono::seconds kAvailabilityLifetime{60};

    static std::shared_ptr<DirectPeerTunnel> makeHost(DirectPeerEnvironment environment, std::string userID,
                                                      protocol::Uuid hostDeviceID);
    static std::shared_ptr<DirectPeerTunnel> makeController(DirectPeerEnvironment environment, std::string userID,
                                                            protocol::Uuid hostDeviceID,
                                                            protocol::Uuid controllerDeviceID);
    ~DirectPeerTunnel() override;
    DirectPeerTunnel(const DirectPeerTunnel &) = delete;
    DirectPeerTunnel &operator=(const DirectPeerTunnel &) = delete;

    Role role() const { return m_role; }
    const std::string &userID() const { return m_userID; }
    const protocol::Uuid &hostDeviceID() const { return m_hostDeviceID; }
    const protocol::Uuid &controllerDeviceID() const { return m_controllerDeviceID; }

    // Controller: writes the offer and returns the proxy endpoints once the data channel is open.
    // Throws DirectPeerTunnelError (signedOut on a host or for another user; peerUnavailable;
    // invalidSignal; connectionTimedOut after 35 s; localProxyUnavailable), the peer connection's
    // or the store's error, or async::Cancelled when `stop` stops or stop() is called. What was
    // set up stays until stop().
    QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop);
    // Ends the busy-request tunnels, the observers, the channel, the connection and the screen
    // share, and removes the signal document. Never fails.
    QCoro::Task<> stop();
    // Host: writes the host's availability (DirectAvailabilityDocument), kept fresh from then on
    // until stop(), and (re)installs the observer of the user's documents; every snapshot is
    // examined anew. Throws DirectPeerTunnelError::signedOut unless the signed-in user is the
    // tunnel's, or the store's error when the availability cannot be written (nothing listens then).
    QCoro::Task<> startHostListening(std::stop_token stop);
    // Host: whether the host's public route answered, which its availability tells controllers
    // (written at once when it changes while the tunnel listens).
    void setPublicRoute(std::optional<bool> publicRoute);
    // Host: starts the direct screen on a display of the answered connection through the screen
    // share hooks. Throws peerUnavailable on a controller, before an offer was answered or without
    // hooks, else the hook's error.
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID);
    QCoro::Task<> stopDirectScreenShare();

    // Controller, once open: the loopback URLs of the host's control plane and media server.
    std::optional<DirectPeerProxyEndpoints> proxyEndpoints() const;
    bool isOpen() const { return m_isOpen; }
    // The connection of the current negotiation or session, if any.
    webrtc::PeerConnection *peerConnection() const { return m_peerConnection.get(); }
    DirectTunnelMultiplexer *multiplexer() const { return m_multiplexer.get(); }
    // Queues a labelled message; false without a multiplexer.
    bool sendMessage(const std::string &label, const QByteArray &data);
    const std::optional<std::string> &signalDocumentID() const { return m_signalDocumentID; }
    bool hostSessionBusy() const { return m_hostSessionBusy; }
    // Host role: the current connection is given up as after its failure (reset, listen again);
    // nothing without one.
    void dropConnection() {
        if (m_role == Role::host && m_peerConnection) failed();
    }
    // Host: set while a session runs. A connection without a session is given up after
    // kIdleLimit; while busy, the session's own controller may offer again (see the class).
    void setHostSessionBusy(bool busy);
    bool isListening() const { return m_hostObserver.has_value(); }
    std::size_t busyRequestPeerCount() const { return m_busyRequestPeers.size(); }

    void setMessageHandler(MessageHandler handler) { m_messageHandler = std::move(handler); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) {
        m_connectionPreparation = std::move(handler);
    }
    // See PreparePeer.
    void setPreparePeer(PreparePeer preparePeer) { m_preparePeer = std::move(preparePeer); }
    void setVideoTrackHandler(VideoTrackHandler handler) { m_videoTrackHandler = std::move(handler); }
    void setScreenShare(StartScreenShare start, StopScreenShare stop) {
        m_startScreenShare = std::move(start);
        m_stopScreenShare = std::move(stop);
    }

private:
    struct ChannelWatch;

    DirectPeerTunnel(Role role, DirectPeerEnvironment environment, std::string userID, protocol::Uuid hostDeviceID,
                     protocol::Uuid controllerDeviceID, bool isBusyRequestPeer);

    bool userMatches() const;
    std::shared_ptr<webrtc::PeerConnection> makePeerConnection();
    QCoro::Task<> setRemote(std::stop_token stop, webrtc::SessionDescription description);
    void attachChannel(std::unique_ptr<webrtc::DataChannel> channel);
    void waitUntilOpen();
    void markOpen();
    void failed();
    // Calls failed() on the next turn of the main loop while connection number `peer` is current.
    void failLater(std::uint64_t peer);
    void closeConnection();
    void forgetNegotiation();
    void reset();
    void resumeOpenWaiter(std::exception_ptr error);
    // Writes `fields` into the document in a task of its own; a failure is ignored.
    void writeQuietly(realtimedb::Value fields, std::string documentID);
    QCoro::Task<> updateQuietly(std::stop_token stop, realtimedb::Value fields, std::string documentID);
    // Host: gives a connection without a session up after kIdleLimit.
    void armIdleLimit();
    void renewExpiryLater();
    // Controller: writes the offer to its end, whoever stops waiting for it, and tells `written`.
    QCoro::Task<> writeOffer(std::stop_token stop, realtimedb::Value document, std::string documentID,
                             async::OneShot<bool> written);
    // Host: writes the availability document; throws the store's error.
    QCoro::Task<> advertise(std::stop_token stop);
    // Host: writes it again after kAvailabilityRefresh, and so on; a failure is logged once.
    void refreshAvailabilityLater();
    QCoro::Task<> refreshAvailability(std::stop_token stop);
    // Controller: removes the expired documents of the user's root and this controller's
    // earlier ones.
    QCoro::Task<> removeLeftovers(std::stop_token stop, std::string current);

    // Host listening and answering.
    void handleHostSnapshot(std::vector<DirectSignalDocument> documents);
    QCoro::Task<> examineSnapshot(std::stop_token stop, std::vector<DirectSignalDocument> documents);
    bool isPendingOffer(const DirectSignalDocument &document) const;
    bool isFromSessionController(const DirectSignalDocument &document) const;
    QCoro::Task<> acceptOffer(std::stop_token stop, DirectSignalDocument document);
    // (Re)installs the observer of the user's documents.
    void listen();
    void relisten();

    // Candidates and the signal document.
    void observeSignalDocument(const std::string &documentID);
    QCoro::Task<> handleSignalDocument(std::stop_token stop, std::string documentID,
                                       std::optional<DirectSignalDocument> document);
    void publishLocalCandidate(realtimedb::Value candidate);
    void flushPendingLocalCandidates();
    void applyRemoteCandidates(const std::vector<realtimedb::Value> &candidates);
    void applyPendingRemoteCandidates();
    // Adds a candidate of the peer to the connection, or holds it back (RemoteCandidatePolicy).
    void addRemoteCandidate(const webrtc::IceCandidate &candidate);
    // Adds the held candidates that may go now, or all of them.
    void releaseHeldCandidates(bool all);
    void connectionCameUp();
    const char *ownCandidatesField() const;
    const char *remoteCandidatesField() const;

    // The peer connection's events.
    void peerConnectionIceStateChanged(webrtc::PeerConnection &connection, webrtc::IceConnectionState state) override;
    void peerConnectionGeneratedCandidate(webrtc::PeerConnection &connection,
                                          const webrtc::IceCandidate &candidate) override;
    void peerConnectionOpenedDataChannel(webrtc::PeerConnection &connection,
                                         std::unique_ptr<webrtc::DataChannel> channel) override;
    void peerConnectionReceivedVideoTrack(webrtc::PeerConnection &connection,
                                          const std::shared_ptr<room::RemoteVideoTrack> &track) override;

    const Role m_role;
    DirectPeerEnvironment m_environment;
    const std::string m_userID;
    const protocol::Uuid m_hostDeviceID;
    const protocol::Uuid m_controllerDeviceID;
    const bool m_isBusyRequestPeer;
    DirectSignalStore m_signalStore;
    std::unique_ptr<webrtc::PeerConnectionFactory> m_factory;

    std::shared_ptr<webrtc::PeerConnection> m_peerConnection;
    std::uint64_t m_peerGeneration = 0;  // counts the connections made
    std::unique_ptr<WebRtcDirectDataChannel> m_dataChannel;
    std::unique_ptr<ChannelWatch> m_channelWatch;
    std::unique_ptr<DirectTunnelMultiplexer> m_multiplexer;
    bool m_screenShared = false;

    MessageHandler m_messageHandler;
    ConnectionPreparation m_connectionPreparation;
    PreparePeer m_preparePeer;
    StartScreenShare m_startScreenShare;
    StopScreenShare m_stopScreenShare;
    VideoTrackHandler m_videoTrackHandler;

    std::optional<std::string> m_signalDocumentID;
    std::optional<DirectSignalStore::Handle> m_signalObserver;
    std::optional<DirectSignalStore::Handle> m_hostObserver;
    std::optional<protocol::Uuid> m_sessionID;
    std::set<std::string> m_remoteCandidateSDPs;
    const webrtc::PeerConnection *m_answering = nullptr;  // the controller's connection whose answer is being set
    std::vector<realtimedb::Value> m_pendingRemoteCandidates;
    std::vector<realtimedb::Value> m_pendingLocalCandidates;
    RemoteCandidatePolicy m_candidatePolicy;
    std::vector<webrtc::IceCandidate> m_heldCandidates;  // of the current connection
    std::optional<std::uint64_t> m_heldTimer;
    bool m_heldReleased = false;  // the grace has passed: every candidate goes at once
    bool m_connectionUp = false;  // ICE connected or the channel open: held candidates are not needed
    bool m_signalCreated = false;

    // Host: its availability, while advertised, and its writes still under way.
    bool m_advertised = false;
    std::vector<async::OneShot<bool>> m_availabilityWrites;
    std::optional<bool> m_publicRoute;
    std::optional<std::uint64_t> m_availabilityTimer;
    bool m_availabilityFailing = false;  // the last refresh failed, which was logged

    // Controller: the offer's write, which stop() lets end before it removes the document; a
    // removal that overtook it would leave the offer behind.
    std::optional<async::OneShot<bool>> m_offerWrite;
    // The caller of connect() while it waits for the open; resumed once.
    std::function<void(std::exception_ptr)> m_openWaiter;
    std::optional<std::uint64_t> m_openTimer;
    std::optional<std::uint64_t> m_disconnectedTimer;
    std::optional<std::uint64_t> m_idleTimer;
    std::optional<std::uint64_t> m_renewalTimer;
    // The controller of the offer the current connection answers, and of the connection that was
    // open when the running session began.
    std::optional<protocol::Uuid> m_connectionController;
    std::optional<protocol::Uuid> m_sessionController;
    bool m_isOpen = false;
    bool m_isAcceptingOffer = false;
    bool m_hostSessionBusy = false;
    std::map<std::string, std::shared_ptr<DirectPeerTunnel>> m_busyRequestPeers;

    // Writes that run to their end; only the destructor stops them.
    async::TaskScope m_writes;
    // Work started from callbacks; stop() and the destructor stop it.
    async::TaskScope m_tasks;
};

}  // namespace tolvan::tunnel
