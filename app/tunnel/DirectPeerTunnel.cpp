#include "tunnel/DirectPeerTunnel.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "async/OneShot.h"
#include "log/Log.h"
#include "tunnel/DirectAvailabilityDocument.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/DirectTunnelPortMap.h"

#include <QTimer>

#include <limits>

namespace tolvan::tunnel {
namespace {

using realtimedb::Value;
using Error = DirectPeerTunnelError;
using ErrorCase = DirectPeerTunnelError::Case;

double millisecondsSince1970(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double, std::milli>(when.time_since_epoch()).count();
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The media-line index of a candidate entry: a whole number within a 32-bit signed index.
// Anything else (a fraction, an index beyond the range) is not trusted.
std::optional<int> lineIndexOf(const Value &candidate) {
    const auto line = candidate.find("line");
    if (line == candidate.end() || !line->is_number()) return std::nullopt;
    if (line->is_number_float()) {
        const double value = line->get<double>();
        if (value != static_cast<double>(static_cast<long long>(value))) return std::nullopt;
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(value);
    }
    if (line->is_number_unsigned()) {
        const auto value = line->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(value);
    }
    const auto value = line->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<webrtc::IceCandidate> iceCandidateOf(const Value &candidate) {
    if (!candidate.is_object()) return std::nullopt;
    const auto sdp = candidate.find("sdp");
    if (sdp == candidate.end() || !sdp->is_string()) return std::nullopt;
    const auto line = lineIndexOf(candidate);
    if (!line) return std::nullopt;
    webrtc::IceCandidate ice{sdp->get<std::string>(), std::nullopt, *line};
    if (const auto mid = candidate.find("mid"); mid != candidate.end() && mid->is_string()) {
        ice.mid = mid->get<std::string>();
    }
    return ice;
}

}  // namespace

// Forwards the channel's events to the multiplexer and tells the tunnel when the channel ends.
struct DirectPeerTunnel::ChannelWatch : DirectDataChannelDelegate {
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

std::shared_ptr<DirectPeerTunnel> DirectPeerTunnel::makeHost(DirectPeerEnvironment environment, std::string userID,
                                                             protocol::Uuid hostDeviceID) {
    return std::shared_ptr<DirectPeerTunnel>(new DirectPeerTunnel(
        Role::host, std::move(environment), std::move(userID), hostDeviceID, protocol::Uuid::random(), false));
}

std::shared_ptr<DirectPeerTunnel> DirectPeerTunnel::makeController(DirectPeerEnvironment environment,
                                                                   std::string userID, protocol::Uuid hostDeviceID,
                                                                   protocol::Uuid controllerDeviceID) {
    return std::shared_ptr<DirectPeerTunnel>(new DirectPeerTunnel(
        Role::controller, std::move(environment), std::move(userID), hostDeviceID, controllerDeviceID, false));
}

DirectPeerTunnel::DirectPeerTunnel(Role role, DirectPeerEnvironment environment, std::string userID,
                                   protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID,
                                   bool isBusyRequestPeer)
    : m_role(role), m_environment(std::move(environment)), m_userID(std::move(userID)), m_hostDeviceID(hostDeviceID),
      m_controllerDeviceID(controllerDeviceID), m_isBusyRequestPeer(isBusyRequestPeer),
      m_signalStore(m_environment.database, m_environment.clock, m_userID),
      m_factory(m_environment.makeFactory ? m_environment.makeFactory() : nullptr) {}

DirectPeerTunnel::~DirectPeerTunnel() {
    if (m_openTimer) m_environment.clock.cancelTimer(*m_openTimer);
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*m_disconnectedTimer);
    if (m_idleTimer) m_environment.clock.cancelTimer(*m_idleTimer);
    if (m_renewalTimer) m_environment.clock.cancelTimer(*m_renewalTimer);
    if (m_heldTimer) m_environment.clock.cancelTimer(*m_heldTimer);
    if (m_availabilityTimer) m_environment.clock.cancelTimer(*m_availabilityTimer);
    if (m_signalObserver && m_signalDocumentID) m_signalStore.removeObserver(*m_signalObserver, m_signalDocumentID);
    if (m_hostObserver) m_signalStore.removeObserver(*m_hostObserver);
    m_multiplexer.reset();
    m_channelWatch.reset();
    m_dataChannel.reset();
    if (m_peerConnection) m_peerConnection->close();
}

bool DirectPeerTunnel::userMatches() const {
    const auto user = m_environment.signedInUserID ? m_environment.signedInUserID() : std::nullopt;
    return user && *user == m_userID;
}

std::shared_ptr<webrtc::PeerConnection> DirectPeerTunnel::makePeerConnection() {
    webrtc::PeerConnectionConfiguration configuration;
    configuration.iceServerUrls = {m_environment.stunServerURL};
    configuration.iceTransportPolicy = webrtc::IceTransportPolicy::all;
    configuration.tcpCandidatePolicy = webrtc::TcpCandidatePolicy::enabled;
    configuration.continualGatheringPolicy = webrtc::ContinualGatheringPolicy::gatherContinually;
    std::shared_ptr<webrtc::PeerConnection> connection;
    if (m_factory) connection = m_factory->makePeerConnection(configuration, *this);
    if (!connection) throw Error(ErrorCase::peerUnavailable);
    return connection;
}

QCoro::Task<> DirectPeerTunnel::setRemote(std::stop_token stop, webrtc::SessionDescription description) {
    const auto connection = m_peerConnection;
    if (!connection) throw Error(ErrorCase::peerUnavailable);
    const auto weak = weak_from_this();
    co_await connection->setRemoteDescription(std::move(description), stop);
    if (weak.expired()) throw async::Cancelled();
    if (m_peerConnection == connection) applyPendingRemoteCandidates();
}

void DirectPeerTunnel::attachChannel(std::unique_ptr<webrtc::DataChannel> channel) {
    m_dataChannel = std::make_unique<WebRtcDirectDataChannel>(std::move(channel));
    const auto weak = weak_from_this();
    const auto role =
        m_role == Role::host ? DirectTunnelMultiplexer::Role::host : DirectTunnelMultiplexer::Role::controller;
    // Busy-request tunnels deliver no message to the host's session.
    MessageHandler onMessage = [weak](const std::string &label, const QByteArray &data) {
        const auto self = weak.lock();
        if (self && !self->m_isBusyRequestPeer && self->m_messageHandler) self->m_messageHandler(label, data);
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

QCoro::Task<DirectPeerProxyEndpoints> DirectPeerTunnel::connect(std::stop_token stop) {
    const auto self = shared_from_this();
    if (m_role != Role::controller || !userMatches()) throw Error(ErrorCase::signedOut);
    const auto id = protocol::Uuid::random();
    m_sessionID = id;
    m_signalDocumentID = id.toLowerString();
    const std::string documentID = *m_signalDocumentID;

    const auto connection = makePeerConnection();
    m_peerConnection = connection;
    ++m_peerGeneration;
    // Ends connect() when stop() or reset() has replaced the connection meanwhile.
    const auto stillCurrent = [&] {
        async::throwIfStopped(stop);
        if (m_peerConnection != connection) throw async::Cancelled();
    };
    if (m_preparePeer) m_preparePeer(*connection);
    if (!connection->addVideoTransceiver(webrtc::TransceiverDirection::receiveOnly)) {
        throw Error(ErrorCase::peerUnavailable);
    }
    auto channel = connection->createDataChannel(kChannelLabel, webrtc::DataChannelConfiguration{.ordered = true});
    if (!channel) throw Error(ErrorCase::peerUnavailable);
    attachChannel(std::move(channel));

    for (std::size_t i = 0; i < DirectTunnelPortMap::kListeners.size(); ++i) {
        const auto &listener = DirectTunnelPortMap::kListeners[i];
        const quint16 local = m_environment.localPorts ? (*m_environment.localPorts)[i] : listener.localPort;
        co_await m_multiplexer->startListener(stop, local, listener.targetPort);
        stillCurrent();
    }

    const auto offer = co_await connection->createOffer(stop);
    stillCurrent();
    co_await connection->setLocalDescription(offer, stop);
    stillCurrent();

    const auto now = m_environment.clock.wallTime();
    const double createdAt = millisecondsSince1970(now);
    const double expiresAt = millisecondsSince1970(now + kOfferLifetime);
    Value document{{"hostDeviceId", m_hostDeviceID.toLowerString()},
                   {"controllerDeviceId", m_controllerDeviceID.toLowerString()},
                   {"offer", offer.sdp},
                   {"answer", ""},
                   {"controllerCandidates", Value::object()},
                   {"hostCandidates", Value::object()},
                   {"state", "offered"},
                   {"createdAt", createdAt},
                   {"expiresAt", expiresAt},
                   {"schemaVersion", 1}};
    async::OneShot<bool> written;
    m_offerWrite = written;
    m_writes.spawn([this, document = std::move(document), documentID, written](std::stop_token stop) {
        return writeOffer(std::move(stop), document, documentID, written);
    });
    co_await written.wait(stop);
    stillCurrent();

    m_signalCreated = true;
    flushPendingLocalCandidates();
    observeSignalDocument(documentID);
    m_tasks.spawn([this, documentID](std::stop_token stop) { return removeLeftovers(std::move(stop), documentID); });

    if (!m_isOpen) {
        async::OneShot<bool> opened;
        m_openWaiter = [opened](std::exception_ptr error) {
            if (error) {
                opened.fail(error);
            } else {
                opened.complete(true);
            }
        };
        waitUntilOpen();
        co_await opened.wait(stop);
    }
    const auto endpoints = proxyEndpoints();
    if (!endpoints) throw Error(ErrorCase::localProxyUnavailable);
    co_return *endpoints;
}

void DirectPeerTunnel::waitUntilOpen() {
    if (m_openTimer) m_environment.clock.cancelTimer(*m_openTimer);
    const auto weak = weak_from_this();
    m_openTimer = m_environment.clock.startTimer(kOpenLimit, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->m_openTimer.reset();
        self->resumeOpenWaiter(std::make_exception_ptr(Error(ErrorCase::connectionTimedOut)));
    });
}

void DirectPeerTunnel::resumeOpenWaiter(std::exception_ptr error) {
    if (auto waiter = std::exchange(m_openWaiter, nullptr)) waiter(error);
}

std::optional<DirectPeerProxyEndpoints> DirectPeerTunnel::proxyEndpoints() const {
    if (m_role != Role::controller || !m_isOpen || !m_multiplexer) return std::nullopt;
    const auto ports = m_multiplexer->listeningPorts();
    if (ports.size() < 2) return std::nullopt;
    const auto controlPlane = protocol::Url::parse("http://127.0.0.1:" + std::to_string(ports[0]));
    const auto liveKit = protocol::Url::parse("ws://127.0.0.1:" + std::to_string(ports[1]));
    if (!controlPlane || !liveKit) return std::nullopt;
    return DirectPeerProxyEndpoints{*controlPlane, *liveKit};
}

void DirectPeerTunnel::markOpen() {
    if (m_isOpen) return;
    m_isOpen = true;
    connectionCameUp();
    if (m_openTimer) m_environment.clock.cancelTimer(*std::exchange(m_openTimer, std::nullopt));
    resumeOpenWaiter(nullptr);
    if (!m_signalDocumentID) return;
    // Nobody waits for the state; the next side's write or the expiry settles it.
    writeQuietly(Value{{"state", "connected"}}, *m_signalDocumentID);
}

void DirectPeerTunnel::writeQuietly(Value fields, std::string documentID) {
    m_tasks.spawn([this, fields = std::move(fields), documentID = std::move(documentID)](std::stop_token stop) {
        return updateQuietly(std::move(stop), fields, documentID);
    });
}

QCoro::Task<> DirectPeerTunnel::updateQuietly(std::stop_token stop, Value fields, std::string documentID) {
    try {
        co_await m_signalStore.updateValues(stop, std::move(fields), std::move(documentID));
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // Left as it is: the caller does not depend on it.
    }
}

void DirectPeerTunnel::setHostSessionBusy(bool busy) {
    if (m_role != Role::host || m_isBusyRequestPeer) return;
    m_hostSessionBusy = busy;
    // The session's controller is the one whose connection was open when it began.
    m_sessionController = busy && m_isOpen ? m_connectionController : std::nullopt;
    if (busy) {
        if (m_idleTimer) m_environment.clock.cancelTimer(*std::exchange(m_idleTimer, std::nullopt));
    } else if (m_peerConnection) {
        armIdleLimit();
    }
}

void DirectPeerTunnel::armIdleLimit() {
    if (m_idleTimer) m_environment.clock.cancelTimer(*m_idleTimer);
    m_idleTimer = m_environment.clock.startTimer(kIdleLimit, [this, peer = m_peerGeneration] {
        m_idleTimer.reset();
        if (!m_peerConnection || m_peerGeneration != peer || m_hostSessionBusy) return;
        qCInfo(log::directPeer) << "Direct peer connection carried no session for" << kIdleLimit.count()
                                << "s; giving it up";
        failed();
    });
}

// The document of a connection the host holds must not look abandoned to whoever removes
// expired documents.
void DirectPeerTunnel::renewExpiryLater() {
    if (m_renewalTimer) m_environment.clock.cancelTimer(*m_renewalTimer);
    m_renewalTimer = m_environment.clock.startTimer(kExpiryRenewal, [this, peer = m_peerGeneration] {
        m_renewalTimer.reset();
        if (!m_peerConnection || m_peerGeneration != peer || !m_signalDocumentID) return;
        const double expiresAt = millisecondsSince1970(m_environment.clock.wallTime() + kOfferLifetime);
        writeQuietly(Value{{"expiresAt", expiresAt}}, *m_signalDocumentID);
        renewExpiryLater();
    });
}

bool DirectPeerTunnel::sendMessage(const std::string &label, const QByteArray &data) {
    if (!m_multiplexer) return false;
    m_multiplexer->sendMessage(label, data);
    return true;
}

// The connection failed, closed, stayed disconnected too long, or its channel ended.
void DirectPeerTunnel::failed() {
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*std::exchange(m_disconnectedTimer, std::nullopt));
    resumeOpenWaiter(std::make_exception_ptr(Error(ErrorCase::peerUnavailable)));
    if (m_role == Role::controller) {
        m_isOpen = false;
        return;
    }
    qCInfo(log::directPeer) << "Direct peer connection ended; listening again";
    reset();
    if (!m_isBusyRequestPeer) relisten();
}

// On the next turn of the main loop, since the report comes from inside the connection or
// channel that failed() ends; nothing when another connection is current by then.
void DirectPeerTunnel::failLater(std::uint64_t peer) {
    QTimer::singleShot(0, [weak = weak_from_this(), peer] {
        const auto self = weak.lock();
        if (self && self->m_peerConnection && self->m_peerGeneration == peer) self->failed();
    });
}

void DirectPeerTunnel::relisten() {
    if (!userMatches()) {
        qCWarning(log::directPeer) << "Not listening for direct offers again: the tunnel's user is signed out";
        return;
    }
    listen();
}

// Ends the current connection, its channel and the observer of its document.
void DirectPeerTunnel::closeConnection() {
    if (m_signalObserver && m_signalDocumentID) m_signalStore.removeObserver(*m_signalObserver, m_signalDocumentID);
    m_signalObserver.reset();
    if (m_disconnectedTimer) m_environment.clock.cancelTimer(*std::exchange(m_disconnectedTimer, std::nullopt));
    if (m_idleTimer) m_environment.clock.cancelTimer(*std::exchange(m_idleTimer, std::nullopt));
    if (m_renewalTimer) m_environment.clock.cancelTimer(*std::exchange(m_renewalTimer, std::nullopt));
    m_connectionController.reset();
    if (m_heldTimer) m_environment.clock.cancelTimer(*std::exchange(m_heldTimer, std::nullopt));
    m_heldCandidates.clear();
    m_candidatePolicy.clear();
    m_heldReleased = false;
    m_connectionUp = false;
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

void DirectPeerTunnel::forgetNegotiation() {
    m_signalDocumentID.reset();
    m_offerWrite.reset();
    m_signalCreated = false;
    m_sessionID.reset();
    m_remoteCandidateSDPs.clear();
    m_answering = nullptr;
    m_pendingRemoteCandidates.clear();
    m_pendingLocalCandidates.clear();
}

void DirectPeerTunnel::reset() {
    closeConnection();
    forgetNegotiation();
}

QCoro::Task<> DirectPeerTunnel::stop() {
    const auto self = shared_from_this();
    // Work of the earlier negotiation ends here, not in the middle of the next one.
    m_tasks.cancel();
    // No new busy-request tunnel appears while the others stop.
    if (m_hostObserver) m_signalStore.removeObserver(*std::exchange(m_hostObserver, std::nullopt));
    auto busy = std::exchange(m_busyRequestPeers, {});
    for (auto &[id, peer] : busy) co_await peer->stop();
    closeConnection();
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
    if (m_openTimer) m_environment.clock.cancelTimer(*std::exchange(m_openTimer, std::nullopt));
    resumeOpenWaiter(std::make_exception_ptr(async::Cancelled()));
    if (const auto write = std::exchange(m_offerWrite, std::nullopt)) {
        try {
            co_await write->wait({});  // at most the store's write limit
        } catch (const std::exception &) {
            // Not written, or not known to be: removed all the same.
        }
    }
    if (const auto id = m_signalDocumentID) {
        try {
            co_await m_signalStore.removeValue({}, *id);
        } catch (const std::exception &e) {
            // A controller's next connect() removes it, and anyone once it expires.
            qCWarning(log::directPeer, "Could not remove the direct signalling document %s: %s", id->c_str(), e.what());
        }
    }
    forgetNegotiation();
    if (m_availabilityTimer) m_environment.clock.cancelTimer(*std::exchange(m_availabilityTimer, std::nullopt));
    if (std::exchange(m_advertised, false)) {
        for (const auto &write : std::exchange(m_availabilityWrites, {})) {
            try {
                co_await write.wait({});  // at most the store's write limit
            } catch (const std::exception &) {
                // Nothing waits for it but this.
            }
        }
        try {
            co_await m_signalStore.removeValue({}, m_hostDeviceID.toLowerString());
        } catch (const std::exception &e) {
            // It expires, and whoever sees it then removes it.
            qCWarning(log::directPeer, "Could not remove this Host's direct availability: %s", e.what());
        }
    }
}

QCoro::Task<> DirectPeerTunnel::writeOffer(std::stop_token stop, Value document, std::string documentID,
                                           async::OneShot<bool> written) {
    try {
        co_await m_signalStore.setValue(stop, std::move(document), std::move(documentID));
        written.complete(true);
    } catch (const std::exception &) {
        written.fail(std::current_exception());
    }
}

QCoro::Task<> DirectPeerTunnel::removeLeftovers(std::stop_token stop, std::string current) {
    const auto weak = weak_from_this();
    // One look at the user's documents; a database that does not answer leaves them for the next time.
    const auto documents = co_await m_signalStore.readDocuments(stop);
    if (weak.expired() || !documents) co_return;
    const auto now = m_environment.clock.wallTime();
    const auto mine = m_controllerDeviceID.toLowerString();
    for (const auto &document : *documents) {
        if (document.id == current) continue;
        const auto expiry = document.date("expiresAt");
        const bool expired = expiry && *expiry <= now;
        if (!expired && document.string("controllerDeviceId") != mine) continue;
        try {
            co_await m_signalStore.removeValue(stop, document.id);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &e) {
            qCWarning(log::directPeer, "Could not remove the direct signalling document %s: %s", document.id.c_str(),
                      e.what());
        }
        if (weak.expired()) co_return;
    }
}

// Host listening and answering.

QCoro::Task<> DirectPeerTunnel::startHostListening(std::stop_token stop) {
    const auto self = shared_from_this();
    async::throwIfStopped(stop);
    if (m_role != Role::host || !userMatches()) throw Error(ErrorCase::signedOut);
    if (!m_isBusyRequestPeer) {
        m_advertised = true;  // from the first write on, stop() removes it
        co_await advertise(stop);
        refreshAvailabilityLater();
    }
    listen();
}

QCoro::Task<> DirectPeerTunnel::advertise(std::stop_token stop) {
    const auto document = DirectAvailabilityDocument::make(m_hostDeviceID, m_publicRoute,
                                                           m_environment.clock.wallTime(), kAvailabilityLifetime);
    // stop() lets it end before the removal, which could otherwise overtake it.
    async::OneShot<bool> written;
    std::erase_if(m_availabilityWrites, [](const async::OneShot<bool> &w) { return w.isDone(); });
    m_availabilityWrites.push_back(written);
    try {
        co_await m_signalStore.setValue(stop, document, m_hostDeviceID.toLowerString());
    } catch (...) {
        written.complete(false);
        throw;
    }
    written.complete(true);
}

void DirectPeerTunnel::refreshAvailabilityLater() {
    if (m_availabilityTimer) m_environment.clock.cancelTimer(*m_availabilityTimer);
    m_availabilityTimer = m_environment.clock.startTimer(kAvailabilityRefresh, [this] {
        m_availabilityTimer.reset();
        m_writes.spawn([this](std::stop_token stop) { return refreshAvailability(std::move(stop)); });
        refreshAvailabilityLater();
    });
}

QCoro::Task<> DirectPeerTunnel::refreshAvailability(std::stop_token stop) {
    if (!m_advertised) co_return;
    try {
        co_await advertise(stop);
        if (m_availabilityFailing) qCInfo(log::directPeer) << "This Host's direct availability is written again";
        m_availabilityFailing = false;
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The next refresh tries again; meanwhile controllers may list this host offline.
        if (!m_availabilityFailing) {
            qCWarning(log::directPeer, "Could not write this Host's direct availability: %s", e.what());
        }
        m_availabilityFailing = true;
    }
}

void DirectPeerTunnel::setPublicRoute(std::optional<bool> publicRoute) {
    if (m_role != Role::host || m_isBusyRequestPeer || m_publicRoute == publicRoute) return;
    m_publicRoute = publicRoute;
    if (!m_advertised) return;
    m_writes.spawn([this](std::stop_token stop) { return refreshAvailability(std::move(stop)); });
}

void DirectPeerTunnel::listen() {
    if (m_hostObserver) m_signalStore.removeObserver(*std::exchange(m_hostObserver, std::nullopt));
    const auto weak = weak_from_this();
    m_hostObserver = m_signalStore.observeDocuments([weak](std::vector<DirectSignalDocument> documents) {
        if (const auto self = weak.lock()) self->handleHostSnapshot(std::move(documents));
    });
}

void DirectPeerTunnel::handleHostSnapshot(std::vector<DirectSignalDocument> documents) {
    m_tasks.spawn([this, documents = std::move(documents)](std::stop_token stop) mutable {
        return examineSnapshot(std::move(stop), std::move(documents));
    });
}

QCoro::Task<> DirectPeerTunnel::examineSnapshot(std::stop_token stop, std::vector<DirectSignalDocument> documents) {
    const auto weak = weak_from_this();
    const auto gone = [&] {
        async::throwIfStopped(stop);
        if (weak.expired()) throw async::Cancelled();
    };

    // Busy-request tunnels whose document is gone.
    std::vector<std::shared_ptr<DirectPeerTunnel>> stale;
    for (auto it = m_busyRequestPeers.begin(); it != m_busyRequestPeers.end();) {
        const bool present = std::any_of(documents.begin(), documents.end(),
                                         [&](const DirectSignalDocument &document) { return document.id == it->first; });
        if (present) {
            ++it;
        } else {
            stale.push_back(it->second);
            it = m_busyRequestPeers.erase(it);
        }
    }
    for (const auto &peer : stale) {
        co_await peer->stop();
        gone();
    }

    // Expired documents, whichever host they name, except the live connection's own: a
    // document nobody removes stays for ever and counts against the user's limit.
    const auto now = m_environment.clock.wallTime();
    for (const auto &document : documents) {
        const auto expiry = document.date("expiresAt");
        if (!expiry || *expiry > now) continue;
        if (m_signalDocumentID == document.id && m_peerConnection) continue;
        // Its own availability, late to be written again, is written again, not removed.
        if (m_advertised && document.id == m_hostDeviceID.toLowerString()) continue;
        try {
            co_await m_signalStore.removeValue(stop, document.id);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // The next snapshot tries again.
        }
        gone();
    }

    const auto pending = std::find_if(documents.begin(), documents.end(),
                                      [&](const DirectSignalDocument &document) { return isPendingOffer(document); });
    if (pending == documents.end()) co_return;
    const DirectSignalDocument offer = *pending;

    // The running session's own controller offering again has lost its connection, which this
    // host may not have noticed yet: its offer replaces the connection.
    const bool replacesConnection = m_hostSessionBusy && isFromSessionController(offer);
    if (m_hostSessionBusy && !replacesConnection) {
        if (m_busyRequestPeers.size() >= kMaxBusyRequestPeers) co_return;
        auto environment = m_environment;
        const auto peer = std::shared_ptr<DirectPeerTunnel>(new DirectPeerTunnel(
            Role::host, std::move(environment), m_userID, m_hostDeviceID, protocol::Uuid::random(), true));
        m_busyRequestPeers[offer.id] = peer;
        std::exception_ptr failure;
        bool cancelled = false;
        try {
            co_await peer->acceptOffer(stop, offer);
        } catch (const async::Cancelled &) {
            cancelled = true;
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        // A host that stops or goes meanwhile takes its busy-request tunnel with it.
        if (cancelled || weak.expired()) {
            co_await peer->stop();
            co_return;
        }
        if (failure) {
            qCWarning(log::directPeer, "Could not answer occupied Host request: %s", describe(failure).c_str());
            const auto entry = m_busyRequestPeers.find(offer.id);
            if (entry != m_busyRequestPeers.end() && entry->second == peer) m_busyRequestPeers.erase(entry);
            co_await peer->stop();
        }
        co_return;
    }

    if (m_isAcceptingOffer) co_return;
    if (replacesConnection && m_peerConnection) {
        qCInfo(log::directPeer) << "The session's controller offered again; its new connection replaces the old one";
        reset();
    }
    if (m_peerConnection) co_return;
    m_isAcceptingOffer = true;
    std::exception_ptr failure;
    try {
        co_await acceptOffer(stop, offer);
    } catch (const async::Cancelled &) {
        if (!weak.expired()) m_isAcceptingOffer = false;
        throw;
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (weak.expired()) co_return;
    m_isAcceptingOffer = false;
    if (!failure) co_return;
    qCWarning(log::directPeer, "Could not accept direct offer: %s", describe(failure).c_str());
    reset();
    try {
        co_await m_signalStore.removeValue(stop, offer.id);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // The offer expires and goes then.
    }
}

bool DirectPeerTunnel::isFromSessionController(const DirectSignalDocument &document) const {
    const auto controller = document.string("controllerDeviceId");
    const auto parsed = controller ? protocol::Uuid::parse(*controller) : std::nullopt;
    return parsed && m_sessionController && *parsed == *m_sessionController;
}

bool DirectPeerTunnel::isPendingOffer(const DirectSignalDocument &document) const {
    if (document.string("hostDeviceId") != m_hostDeviceID.toLowerString()) return false;
    if (document.string("state") != "offered") return false;
    const auto expiry = document.date("expiresAt");
    if (!expiry || *expiry <= m_environment.clock.wallTime()) return false;
    if (m_signalDocumentID == document.id) return false;
    return !m_busyRequestPeers.contains(document.id);
}

QCoro::Task<> DirectPeerTunnel::acceptOffer(std::stop_token stop, DirectSignalDocument document) {
    const auto weak = weak_from_this();
    const auto offer = document.string("offer");
    if (!offer || offer->empty()) throw Error(ErrorCase::invalidSignal);
    const auto controllerText = document.string("controllerDeviceId");
    const auto controller = controllerText ? protocol::Uuid::parse(*controllerText) : std::nullopt;
    if (!controller) throw Error(ErrorCase::invalidSignal);

    m_sessionID = protocol::Uuid::parse(document.id);
    m_signalDocumentID = document.id;
    m_signalCreated = true;
    m_remoteCandidateSDPs.clear();
    m_answering = nullptr;
    m_pendingRemoteCandidates.clear();

    if (!m_isBusyRequestPeer && m_connectionPreparation) {
        co_await m_connectionPreparation(stop);
        if (weak.expired()) throw async::Cancelled();
        async::throwIfStopped(stop);
    }
    if (m_signalDocumentID != document.id) throw async::Cancelled();
    const auto connection = makePeerConnection();
    m_peerConnection = connection;
    ++m_peerGeneration;
    m_connectionController = controller;
    if (!m_isBusyRequestPeer && !m_hostSessionBusy) armIdleLimit();
    const auto stillCurrent = [&] {
        if (weak.expired()) throw async::Cancelled();
        async::throwIfStopped(stop);
        if (m_peerConnection != connection) throw async::Cancelled();
    };
    if (!m_isBusyRequestPeer && m_preparePeer) m_preparePeer(*connection);

    webrtc::SessionDescription remote{webrtc::SessionDescription::Type::offer, *offer};
    co_await setRemote(stop, std::move(remote));
    stillCurrent();
    applyRemoteCandidates(document.candidates("controllerCandidates"));

    const auto answer = co_await connection->createAnswer(stop);
    stillCurrent();
    co_await connection->setLocalDescription(answer, stop);
    stillCurrent();
    Value answered{{"answer", answer.sdp}, {"state", "answered"}};
    co_await m_signalStore.updateValues(stop, std::move(answered), document.id);
    stillCurrent();
    observeSignalDocument(document.id);
    if (!m_isBusyRequestPeer) renewExpiryLater();
}

QCoro::Task<> DirectPeerTunnel::startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) {
    const auto self = shared_from_this();
    if (m_role != Role::host || m_isBusyRequestPeer || !m_peerConnection || !m_startScreenShare) {
        throw Error(ErrorCase::peerUnavailable);
    }
    const auto connection = m_peerConnection;
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
    co_await m_startScreenShare(stop, *connection, displayID);
    m_screenShared = true;
}

QCoro::Task<> DirectPeerTunnel::stopDirectScreenShare() {
    const auto self = shared_from_this();
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
}

// Candidates and the signal document.

const char *DirectPeerTunnel::ownCandidatesField() const {
    return m_role == Role::controller ? "controllerCandidates" : "hostCandidates";
}

const char *DirectPeerTunnel::remoteCandidatesField() const {
    return m_role == Role::controller ? "hostCandidates" : "controllerCandidates";
}

void DirectPeerTunnel::observeSignalDocument(const std::string &documentID) {
    if (m_signalObserver && m_signalDocumentID) m_signalStore.removeObserver(*m_signalObserver, m_signalDocumentID);
    const auto weak = weak_from_this();
    m_signalObserver =
        m_signalStore.observeDocument(documentID, [weak, documentID](std::optional<DirectSignalDocument> document) {
            const auto self = weak.lock();
            if (!self) return;
            self->m_tasks.spawn([self = self.get(), documentID, document = std::move(document)](
                                    std::stop_token stop) mutable {
                return self->handleSignalDocument(std::move(stop), documentID, std::move(document));
            });
        });
}

QCoro::Task<> DirectPeerTunnel::handleSignalDocument(std::stop_token stop, std::string documentID,
                                                     std::optional<DirectSignalDocument> document) {
    const auto weak = weak_from_this();
    if (m_signalDocumentID != documentID) co_return;
    if (!document) {
        if (m_role == Role::controller) co_return;
        reset();
        if (!m_isBusyRequestPeer) relisten();
        co_return;
    }
    if (m_role == Role::controller) {
        const auto connection = m_peerConnection;
        const auto answer = document->string("answer");
        // One answer at a time: the document's next values, which hold the same answer while it
        // is being applied, leave it alone.
        if (connection && !connection->hasRemoteDescription() && m_answering != connection.get() && answer &&
            !answer->empty()) {
            m_answering = connection.get();
            try {
                webrtc::SessionDescription remote{webrtc::SessionDescription::Type::answer, *answer};
                co_await setRemote(stop, std::move(remote));
            } catch (const async::Cancelled &) {
                if (!weak.expired() && m_answering == connection.get()) m_answering = nullptr;
                throw;
            } catch (const std::exception &e) {
                // Tried again with the document's next value.
                if (weak.expired()) co_return;
                qCWarning(log::directPeer) << "Could not apply the direct answer:" << e.what();
            }
            if (weak.expired()) co_return;
            if (m_answering == connection.get()) m_answering = nullptr;
            if (m_signalDocumentID != documentID) co_return;
        }
    }
    applyRemoteCandidates(document->candidates(remoteCandidatesField()));
}

void DirectPeerTunnel::publishLocalCandidate(Value candidate) {
    if (!m_signalDocumentID || !m_signalCreated) {
        m_pendingLocalCandidates.push_back(std::move(candidate));
        return;
    }
    const std::string key = std::string(ownCandidatesField()) + "/" + protocol::Uuid::random().toLowerString();
    // A lost candidate is not written again; the others may still connect.
    writeQuietly(Value{{key, std::move(candidate)}}, *m_signalDocumentID);
}

void DirectPeerTunnel::flushPendingLocalCandidates() {
    if (!m_signalCreated || !m_signalDocumentID) return;
    for (auto &candidate : std::exchange(m_pendingLocalCandidates, {})) publishLocalCandidate(std::move(candidate));
}

void DirectPeerTunnel::applyRemoteCandidates(const std::vector<Value> &candidates) {
    for (const auto &candidate : candidates) {
        const auto ice = iceCandidateOf(candidate);
        if (!ice) continue;
        if (!m_remoteCandidateSDPs.insert(ice->sdp).second) continue;
        if (m_peerConnection && m_peerConnection->hasRemoteDescription()) {
            addRemoteCandidate(*ice);
        } else {
            m_pendingRemoteCandidates.push_back(candidate);
        }
    }
}

void DirectPeerTunnel::applyPendingRemoteCandidates() {
    for (const auto &candidate : std::exchange(m_pendingRemoteCandidates, {})) {
        const auto ice = iceCandidateOf(candidate);
        if (ice && m_peerConnection) addRemoteCandidate(*ice);
    }
}

void DirectPeerTunnel::addRemoteCandidate(const webrtc::IceCandidate &candidate) {
    if (m_candidatePolicy.checkAtOnce(candidate.sdp) || m_heldReleased) {
        m_peerConnection->addIceCandidate(candidate);
        releaseHeldCandidates(false);  // it may have shown that both sides share a network
        return;
    }
    if (m_connectionUp) return;  // a working pair is there: what would only hold it up is not needed
    m_heldCandidates.push_back(candidate);
    if (m_heldTimer) return;
    m_heldTimer = m_environment.clock.startTimer(kHeldCandidateGrace, [this, peer = m_peerGeneration] {
        m_heldTimer.reset();
        if (!m_peerConnection || m_peerGeneration != peer || m_connectionUp) return;
        m_heldReleased = true;
        releaseHeldCandidates(true);
    });
}

void DirectPeerTunnel::releaseHeldCandidates(bool all) {
    if (!m_peerConnection) return;
    std::vector<webrtc::IceCandidate> kept;
    for (auto &candidate : std::exchange(m_heldCandidates, {})) {
        if (all || m_candidatePolicy.checkAtOnce(candidate.sdp)) {
            m_peerConnection->addIceCandidate(candidate);
        } else {
            kept.push_back(std::move(candidate));
        }
    }
    m_heldCandidates = std::move(kept);
}

void DirectPeerTunnel::connectionCameUp() {
    m_connectionUp = true;
    m_heldCandidates.clear();
    if (m_heldTimer) m_environment.clock.cancelTimer(*std::exchange(m_heldTimer, std::nullopt));
}

// The peer connection's events.

void DirectPeerTunnel::peerConnectionIceStateChanged(webrtc::PeerConnection &connection,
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
        connectionCameUp();
        return;
    case State::fresh:
    case State::checking: return;
    }
}

void DirectPeerTunnel::peerConnectionGeneratedCandidate(webrtc::PeerConnection &connection,
                                                        const webrtc::IceCandidate &candidate) {
    if (&connection != m_peerConnection.get()) return;
    m_candidatePolicy.noteLocal(candidate.sdp);
    releaseHeldCandidates(false);
    publishLocalCandidate(
        Value{{"sdp", candidate.sdp}, {"mid", candidate.mid.value_or("")}, {"line", candidate.lineIndex}});
}

void DirectPeerTunnel::peerConnectionOpenedDataChannel(webrtc::PeerConnection &connection,
                                                       std::unique_ptr<webrtc::DataChannel> channel) {
    if (m_role != Role::host || &connection != m_peerConnection.get() || !channel) return;
    if (m_dataChannel) return;  // one channel a session
    const bool open = channel->readyState() == webrtc::DataChannel::ReadyState::open;
    attachChannel(std::move(channel));
    if (open) markOpen();
}

void DirectPeerTunnel::peerConnectionReceivedVideoTrack(webrtc::PeerConnection &connection,
                                                        const std::shared_ptr<room::RemoteVideoTrack> &track) {
    if (&connection != m_peerConnection.get() || !track) return;
    if (m_videoTrackHandler) m_videoTrackHandler(track);
}

}  // namespace tolvan::tunnel
