#include "tunnel/DirectPeerLink.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "log/Log.h"
#include "tunnel/DirectPeerTunnelError.h"

#include <QTimer>

namespace tolvan::tunnel {
namespace {

using realtimedb::Value;
using Error = DirectPeerTunnelError;
using ErrorCase = DirectPeerTunnelError::Case;

}  // namespace

// Forwards the channel's events to the multiplexer and tells the link when the channel ends.
struct DirectPeerLink::ChannelWatch : DirectDataChannelDelegate {
    ChannelWatch(DirectDataChannel &channel, DirectTunnelMultiplexer &multiplexer, std::function<void()> ended)
        : channel(channel), multiplexer(multiplexer), ended(std::move(ended)) {}
    void channelStateChanged() override {
        multiplexer.channelStateChanged();
        const auto state = channel.readyState();
        if (state == DirectDataChannel::ReadyState::closing || state == DirectDataChannel::ReadyState::closed) {
            if (!told) {
                told = true;
                ended();
            }
        }
    }
    void channelBufferedAmountChanged() override { multiplexer.channelBufferedAmountChanged(); }
    void channelReceived(const QByteArray &message) override { multiplexer.channelReceived(message); }

    DirectDataChannel &channel;
    DirectTunnelMultiplexer &multiplexer;
    const std::function<void()> ended;
    bool told = false;
};

std::shared_ptr<DirectPeerLink> DirectPeerLink::make(Side side, DirectPeerEnvironment environment, std::string userID,
                                                     Events events) {
    return std::shared_ptr<DirectPeerLink>(
        new DirectPeerLink(side, std::move(environment), std::move(userID), std::move(events)));
}

DirectPeerLink::DirectPeerLink(Side side, DirectPeerEnvironment environment, std::string userID, Events events)
    : m_side(side), m_environment(std::move(environment)), m_events(std::move(events)),
      m_store(m_environment.database, m_environment.clock, std::move(userID)),
      m_factory(m_environment.makeFactory ? m_environment.makeFactory() : nullptr),
      m_remoteCandidates(m_environment.clock) {}

DirectPeerLink::~DirectPeerLink() {
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*m_disconnectedTimer);
    if (m_signalObserver && m_signalDocumentID) m_store.removeObserver(*m_signalObserver, m_signalDocumentID);
    m_multiplexer.reset();
    m_channelWatch.reset();
    m_dataChannel.reset();
    if (m_peerConnection) m_peerConnection->close();
}

void DirectPeerLink::beginNegotiation(std::string documentID) {
    m_signalDocumentID = std::move(documentID);
    m_remoteCandidates.forgetNegotiation();
}

std::shared_ptr<webrtc::PeerConnection> DirectPeerLink::makeConnection() {
    webrtc::PeerConnectionConfiguration configuration;
    configuration.iceServerUrls = {m_environment.stunServerURL};
    configuration.iceTransportPolicy = webrtc::IceTransportPolicy::all;
    configuration.tcpCandidatePolicy = webrtc::TcpCandidatePolicy::enabled;
    configuration.continualGatheringPolicy = webrtc::ContinualGatheringPolicy::gatherContinually;
    std::shared_ptr<webrtc::PeerConnection> connection;
    if (m_factory) connection = m_factory->makePeerConnection(configuration, *this);
    if (!connection) throw Error(ErrorCase::peerUnavailable);
    m_peerConnection = connection;
    ++m_peerGeneration;
    m_remoteCandidates.attach(*connection);
    if (m_preparePeer) m_preparePeer(*connection);
    return connection;
}

void DirectPeerLink::makeChannel() {
    auto channel = m_peerConnection ? m_peerConnection->createDataChannel(
                                          kChannelLabel, webrtc::DataChannelConfiguration{.ordered = true})
                                    : nullptr;
    if (!channel) throw Error(ErrorCase::peerUnavailable);
    attachChannel(std::move(channel));
}

QCoro::Task<> DirectPeerLink::setRemote(std::stop_token stop, webrtc::SessionDescription description) {
    const auto connection = m_peerConnection;
    if (!connection) throw Error(ErrorCase::peerUnavailable);
    const auto weak = weak_from_this();
    co_await connection->setRemoteDescription(std::move(description), stop);
    if (weak.expired()) throw async::Cancelled();
    if (m_peerConnection == connection) m_remoteCandidates.remoteDescriptionSet();
}

void DirectPeerLink::attachChannel(std::unique_ptr<webrtc::DataChannel> channel) {
    m_dataChannel = std::make_unique<WebRtcDirectDataChannel>(std::move(channel));
    const auto weak = weak_from_this();
    const auto role =
        m_side == Side::host ? DirectTunnelMultiplexer::Role::host : DirectTunnelMultiplexer::Role::controller;
    MessageHandler onMessage = [weak](const std::string &label, const QByteArray &data) {
        const auto self = weak.lock();
        if (self && self->m_messageHandler) self->m_messageHandler(label, data);
    };
    m_multiplexer = std::make_unique<DirectTunnelMultiplexer>(
        role, *m_dataChannel,
        [weak] {
            if (const auto self = weak.lock()) self->markOpen();
        },
        std::move(onMessage), m_environment.multiplexer,
        [this, peer = m_peerGeneration](const std::string &bound) {
            qCWarning(log::directPeer, "Dropping the direct peer: it passed the tunnel's bound on %s", bound.c_str());
            failLater(peer);
        });
    m_channelWatch = std::make_unique<ChannelWatch>(*m_dataChannel, *m_multiplexer, [this, peer = m_peerGeneration] {
        // Only the channel of the current connection; the one that stop() or reset() closes is gone.
        failLater(peer);
    });
    m_dataChannel->setDelegate(m_channelWatch.get());
}

void DirectPeerLink::markOpen() {
    if (m_isOpen) return;
    m_isOpen = true;
    m_remoteCandidates.connectionCameUp();
    if (m_events.opened) m_events.opened(*this);
    // Nobody waits for the state; the next side's write or the expiry settles it.
    writeQuietly(Value{{"state", "connected"}});
}

void DirectPeerLink::writeQuietly(Value fields) {
    if (!m_signalDocumentID) return;
    m_tasks.spawn([this, fields = std::move(fields), documentID = *m_signalDocumentID](std::stop_token stop) {
        return updateQuietly(std::move(stop), fields, documentID);
    });
}

QCoro::Task<> DirectPeerLink::updateQuietly(std::stop_token stop, Value fields, std::string documentID) {
    try {
        co_await m_store.updateValues(stop, std::move(fields), std::move(documentID));
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // Left as it is: the caller does not depend on it.
    }
}

bool DirectPeerLink::sendMessage(const std::string &label, const QByteArray &data) {
    return m_multiplexer && m_multiplexer->sendMessage(label, data);
}

void DirectPeerLink::fail() {
    if (m_peerConnection) failed();
}

// The connection failed, closed, stayed disconnected too long, or its channel ended.
void DirectPeerLink::failed() {
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*std::exchange(m_disconnectedTimer, std::nullopt));
    m_isOpen = false;
    if (m_events.ended) m_events.ended(*this);
}

// On the next turn of the main loop, since the report comes from inside the connection or
// channel that failed() ends; nothing when another connection is current by then.
void DirectPeerLink::failLater(std::uint64_t peer) {
    QTimer::singleShot(0, [weak = weak_from_this(), peer] {
        const auto self = weak.lock();
        if (self && self->m_peerConnection && self->m_peerGeneration == peer) self->failed();
    });
}

void DirectPeerLink::cancelTasks() {
    m_tasks.cancel();
}

void DirectPeerLink::closeConnection() {
    if (m_signalObserver && m_signalDocumentID) m_store.removeObserver(*m_signalObserver, m_signalDocumentID);
    m_signalObserver.reset();
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*std::exchange(m_disconnectedTimer, std::nullopt));
    m_remoteCandidates.closeConnection();
    if (m_multiplexer) m_multiplexer->close();
    m_multiplexer.reset();
    m_channelWatch.reset();
    if (m_dataChannel) {
        m_dataChannel->setDelegate(nullptr);
        m_dataChannel->close();
    }
    m_dataChannel.reset();
    // Cleared before the close, so that the close's own report is not taken for a failure.
    if (const auto connection = std::exchange(m_peerConnection, nullptr)) connection->close();
    m_isOpen = false;
}

void DirectPeerLink::forgetNegotiation() {
    m_signalDocumentID.reset();
    m_signalWritten = false;
    m_remoteCandidates.forgetNegotiation();
    m_pendingLocalCandidates.clear();
}

void DirectPeerLink::reset() {
    closeConnection();
    forgetNegotiation();
}

QCoro::Task<> DirectPeerLink::removeDocument() {
    const auto self = shared_from_this();
    if (const auto id = m_signalDocumentID) {
        try {
            co_await m_store.removeValue({}, *id);
        } catch (const std::exception &e) {
            // A controller's next connect() removes it, and anyone once it expires.
            qCWarning(log::directPeer, "Could not remove the direct signalling document %s: %s", id->c_str(), e.what());
        }
    }
    forgetNegotiation();
}

QCoro::Task<> DirectPeerLink::stop() {
    const auto self = shared_from_this();
    cancelTasks();
    closeConnection();
    co_await removeDocument();
}

// Candidates and the signal document.

const char *DirectPeerLink::ownCandidatesField() const {
    return m_side == Side::controller ? "controllerCandidates" : "hostCandidates";
}

const char *DirectPeerLink::remoteCandidatesField() const {
    return m_side == Side::controller ? "hostCandidates" : "controllerCandidates";
}

void DirectPeerLink::documentWritten() {
    m_signalWritten = true;
    for (auto &candidate : std::exchange(m_pendingLocalCandidates, {})) publishLocalCandidate(std::move(candidate));
}

void DirectPeerLink::observeDocument() {
    if (!m_signalDocumentID) return;
    if (m_signalObserver) m_store.removeObserver(*m_signalObserver, m_signalDocumentID);
    const auto weak = weak_from_this();
    const auto documentID = *m_signalDocumentID;
    m_signalObserver =
        m_store.observeDocument(documentID, [weak, documentID](std::optional<DirectSignalDocument> document) {
            const auto self = weak.lock();
            if (!self) return;
            self->m_tasks.spawn([self = self.get(), documentID, document = std::move(document)](
                                    std::stop_token stop) mutable {
                return self->handleDocument(std::move(stop), documentID, std::move(document));
            });
        });
}

QCoro::Task<> DirectPeerLink::handleDocument(std::stop_token stop, std::string documentID,
                                             std::optional<DirectSignalDocument> document) {
    const auto weak = weak_from_this();
    if (m_signalDocumentID != documentID) co_return;
    if (!document) {
        if (m_events.documentRemoved) m_events.documentRemoved(*this);
        co_return;
    }
    if (m_events.documentChanged) {
        co_await m_events.documentChanged(stop, *document);
        if (weak.expired() || m_signalDocumentID != documentID) co_return;
    }
    m_remoteCandidates.take(document->candidates(remoteCandidatesField()));
}

void DirectPeerLink::publishLocalCandidate(Value candidate) {
    if (!m_signalDocumentID || !m_signalWritten) {
        m_pendingLocalCandidates.push_back(std::move(candidate));
        return;
    }
    const std::string key = std::string(ownCandidatesField()) + "/" + protocol::Uuid::random().toLowerString();
    // A lost candidate is not written again; the others may still connect.
    writeQuietly(Value{{key, std::move(candidate)}});
}

void DirectPeerLink::takeRemoteCandidates(const std::vector<Value> &entries) {
    m_remoteCandidates.take(entries);
}

// The peer connection's events.

void DirectPeerLink::peerConnectionIceStateChanged(webrtc::PeerConnection &connection,
                                                   webrtc::IceConnectionState state) {
    if (&connection != m_peerConnection.get()) return;
    using State = webrtc::IceConnectionState;
    switch (state) {
    case State::failed:
    case State::closed: failLater(m_peerGeneration); return;
    case State::disconnected: {
        if (m_disconnectedTimer) return;
        const auto weak = weak_from_this();
        m_disconnectedTimer = m_environment.clock.startTimer(kDisconnectedLimit, [weak, peer = m_peerGeneration] {
            const auto self = weak.lock();
            if (!self) return;
            self->m_disconnectedTimer.reset();
            if (self->m_peerConnection && self->m_peerGeneration == peer) self->failed();
        });
        return;
    }
    case State::connected:
    case State::completed:
        if (m_disconnectedTimer) m_environment.clock.cancelTimer(*std::exchange(m_disconnectedTimer, std::nullopt));
        m_remoteCandidates.connectionCameUp();
        return;
    case State::fresh:
    case State::checking: return;
    }
}

void DirectPeerLink::peerConnectionGeneratedCandidate(webrtc::PeerConnection &connection,
                                                      const webrtc::IceCandidate &candidate) {
    if (&connection != m_peerConnection.get()) return;
    m_remoteCandidates.noteLocal(candidate.sdp);
    publishLocalCandidate(DirectSignalDocument::entryOf(candidate));
}

void DirectPeerLink::peerConnectionOpenedDataChannel(webrtc::PeerConnection &connection,
                                                     std::unique_ptr<webrtc::DataChannel> channel) {
    if (m_side != Side::host || &connection != m_peerConnection.get() || !channel) return;
    if (m_dataChannel) return;  // one channel a session
    const bool open = channel->readyState() == webrtc::DataChannel::ReadyState::open;
    attachChannel(std::move(channel));
    if (open) markOpen();
}

void DirectPeerLink::peerConnectionReceivedVideoTrack(webrtc::PeerConnection &connection,
                                                      const std::shared_ptr<room::RemoteVideoTrack> &track) {
    if (&connection != m_peerConnection.get() || !track) return;
    if (m_videoTrackHandler) m_videoTrackHandler(track);
}

}  // namespace tolvan::tunnel
