#pragma once
#include "async/TaskScope.h"
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/DirectPeerEnvironment.h"
#include "tunnel/DirectSignalDocument.h"
#include "tunnel/DirectSignalStore.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "tunnel/RemoteCandidateQueue.h"
#include "tunnel/WebRtcDirectDataChannel.h"
#include "webrtc/PeerConnection.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::tunnel {

// The part of a direct peer session that the host's listener and the controller's dialer share:
// one WebRTC peer connection at a time with its signalling document under "directSessions/
// <user id>", the ordered data channel and the multiplexer over it, and the candidates both ways
// (its own written to the document, queued until the document is written; the peer's taken from
// it through a RemoteCandidateQueue). It counts ICE "failed" or "closed", a closed data channel,
// ICE "disconnected" for longer than 12 s and a peer beyond the multiplexer's bounds as the
// connection's end, and tells its owner, which decides what follows. Main thread only; the peer
// connection's and the database's callbacks arrive there.
class DirectPeerLink : public std::enable_shared_from_this<DirectPeerLink>, private webrtc::PeerConnectionDelegate {
public:
    // The host takes the channel its peer opens and writes "hostCandidates"; the controller makes
    // the channel and writes "controllerCandidates".
    enum class Side { host, controller };
    using MessageHandler = DirectTunnelMultiplexer::MessageHandler;
    // Called with each new peer connection before any description is made: on the host before
    // the offer is applied (not on busy-request links), on the controller before the offer is
    // created. It may add media, for example the host's send-only screen track
    // "tolvan-remote-direct-screen".
    using PreparePeer = std::function<void(webrtc::PeerConnection &)>;
    // The peer's video of the current connection arrived (the controller's view of the host's
    // screen).
    using VideoTrackHandler = std::function<void(std::shared_ptr<room::RemoteVideoTrack>)>;
    // What the link tells its owner, with the link; each may be left empty.
    struct Events {
        // The data channel opened (before the document's "connected" is written).
        std::function<void(DirectPeerLink &)> opened;
        // The current connection ended (see the class), or fail() gave it up.
        std::function<void(DirectPeerLink &)> ended;
        // The current document was removed.
        std::function<void(DirectPeerLink &)> documentRemoved;
        // A value of the current document arrived; the link takes its candidates once this ends.
        std::function<QCoro::Task<>(std::stop_token, const DirectSignalDocument &)> documentChanged;
    };

    static constexpr const char *kChannelLabel = "tolvan-remote-direct-v1";
    // An offer counts this long after it is written; the host moves the expiry of the document of
    // the connection it holds on by as much.
    static constexpr std::chrono::milliseconds kOfferLifetime{180'000};
    // ICE "disconnected" for longer than this counts as failed.
    static constexpr std::chrono::seconds kDisconnectedLimit{12};

    static std::shared_ptr<DirectPeerLink> make(Side side, DirectPeerEnvironment environment, std::string userID,
                                                Events events);
    ~DirectPeerLink() override;
    DirectPeerLink(const DirectPeerLink &) = delete;
    DirectPeerLink &operator=(const DirectPeerLink &) = delete;

    const DirectPeerEnvironment &environment() const { return m_environment; }
    DirectSignalStore &store() { return m_store; }

    // Negotiation, in this order: the document's id; the connection (the peer preparation runs on
    // it); on the controller the channel; once the document is written, documentWritten() lets the
    // queued candidates go and observeDocument() follows its values.
    void beginNegotiation(std::string documentID);
    // Throws DirectPeerTunnelError::peerUnavailable when no connection can be made.
    std::shared_ptr<webrtc::PeerConnection> makeConnection();
    // Controller: the ordered channel kChannelLabel with the multiplexer over it. Throws
    // peerUnavailable.
    void makeChannel();
    // Sets the peer's description on the current connection, then adds the candidates waiting
    // for it.
    QCoro::Task<> setRemote(std::stop_token stop, webrtc::SessionDescription description);
    // The peer's candidate entries (RemoteCandidateQueue).
    void takeRemoteCandidates(const std::vector<realtimedb::Value> &entries);
    void documentWritten();
    void observeDocument();
    // Writes `fields` into the current document in a task of the link; a failure is ignored.
    void writeQuietly(realtimedb::Value fields);

    // The current connection is given up as after its failure: `ended` runs.
    void fail();
    // Stops the work started from callbacks (document values, quiet writes).
    void cancelTasks();
    // Ends the connection, its channel and multiplexer, and the observer of its document.
    void closeConnection();
    // closeConnection(), and forgets the negotiation.
    void reset();
    // Removes the current document (a failure is logged), and forgets the negotiation.
    QCoro::Task<> removeDocument();
    // cancelTasks(), closeConnection() and removeDocument(). Never fails.
    QCoro::Task<> stop();

    // The connection of the current negotiation or session, if any.
    const std::shared_ptr<webrtc::PeerConnection> &connection() const { return m_peerConnection; }
    webrtc::PeerConnection *peerConnection() const { return m_peerConnection.get(); }
    // Counts the connections made: a timer or report of an earlier one compares it.
    std::uint64_t generation() const { return m_peerGeneration; }
    DirectTunnelMultiplexer *multiplexer() const { return m_multiplexer.get(); }
    bool isOpen() const { return m_isOpen; }
    const std::optional<std::string> &signalDocumentID() const { return m_signalDocumentID; }
    // Queues a labelled message; false without a multiplexer, or when it is longer than any message
    // may be.
    bool sendMessage(const std::string &label, const QByteArray &data);

    void setMessageHandler(MessageHandler handler) { m_messageHandler = std::move(handler); }
    void setPreparePeer(PreparePeer preparePeer) { m_preparePeer = std::move(preparePeer); }
    void setVideoTrackHandler(VideoTrackHandler handler) { m_videoTrackHandler = std::move(handler); }

private:
    struct ChannelWatch;

    DirectPeerLink(Side side, DirectPeerEnvironment environment, std::string userID, Events events);

    void attachChannel(std::unique_ptr<webrtc::DataChannel> channel);
    void markOpen();
    void failed();
    // Calls failed() on the next turn of the main loop while connection number `peer` is current.
    void failLater(std::uint64_t peer);
    void forgetNegotiation();
    QCoro::Task<> updateQuietly(std::stop_token stop, realtimedb::Value fields, std::string documentID);

    QCoro::Task<> handleDocument(std::stop_token stop, std::string documentID,
                                 std::optional<DirectSignalDocument> document);
    void publishLocalCandidate(realtimedb::Value candidate);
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

    const Side m_side;
    DirectPeerEnvironment m_environment;
    const Events m_events;
    DirectSignalStore m_store;
    std::unique_ptr<webrtc::PeerConnectionFactory> m_factory;

    std::shared_ptr<webrtc::PeerConnection> m_peerConnection;
    std::uint64_t m_peerGeneration = 0;
    std::unique_ptr<WebRtcDirectDataChannel> m_dataChannel;
    std::unique_ptr<ChannelWatch> m_channelWatch;
    std::unique_ptr<DirectTunnelMultiplexer> m_multiplexer;
    bool m_isOpen = false;
    std::optional<std::uint64_t> m_disconnectedTimer;

    MessageHandler m_messageHandler;
    PreparePeer m_preparePeer;
    VideoTrackHandler m_videoTrackHandler;

    std::optional<std::string> m_signalDocumentID;
    std::optional<DirectSignalStore::Handle> m_signalObserver;
    bool m_signalWritten = false;
    std::vector<realtimedb::Value> m_pendingLocalCandidates;
    RemoteCandidateQueue m_remoteCandidates;

    // Work started from callbacks; cancelTasks() and the destructor stop it.
    async::TaskScope m_tasks;
};

}  // namespace tolvan::tunnel
