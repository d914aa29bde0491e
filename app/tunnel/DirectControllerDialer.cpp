#include "tunnel/DirectControllerDialer.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "log/Log.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/DirectTunnelPortMap.h"

namespace tolvan::tunnel {
namespace {

using realtimedb::Value;
using Error = DirectPeerTunnelError;
using ErrorCase = DirectPeerTunnelError::Case;

QCoro::Task<> nothingToDo() {
    co_return;
}

}  // namespace

std::shared_ptr<DirectControllerDialer> DirectControllerDialer::make(DirectPeerEnvironment environment,
                                                                     std::string userID, protocol::Uuid hostDeviceID,
                                                                     protocol::Uuid controllerDeviceID) {
    const auto dialer =
        std::shared_ptr<DirectControllerDialer>(new DirectControllerDialer(userID, hostDeviceID, controllerDeviceID));
    dialer->m_link = DirectPeerLink::make(DirectPeerLink::Side::controller, std::move(environment), std::move(userID),
                                          dialer->linkEvents());
    return dialer;
}

DirectControllerDialer::DirectControllerDialer(std::string userID, protocol::Uuid hostDeviceID,
                                               protocol::Uuid controllerDeviceID)
    : m_userID(std::move(userID)), m_hostDeviceID(hostDeviceID), m_controllerDeviceID(controllerDeviceID) {}

DirectControllerDialer::~DirectControllerDialer() {
    if (m_openTimer) clock().cancelTimer(*m_openTimer);
}

DirectPeerLink::Events DirectControllerDialer::linkEvents() {
    const auto weak = weak_from_this();
    return {
        .opened =
            [weak](DirectPeerLink &) {
                const auto self = weak.lock();
                if (!self) return;
                if (self->m_openTimer) {
                    self->clock().cancelTimer(*std::exchange(self->m_openTimer, std::nullopt));
                }
                self->resumeOpenWaiter(nullptr);
            },
        .ended =
            [weak](DirectPeerLink &) {
                if (const auto self = weak.lock()) {
                    self->resumeOpenWaiter(std::make_exception_ptr(Error(ErrorCase::peerUnavailable)));
                }
            },
        .documentRemoved = {},
        .documentChanged = [weak](std::stop_token stop, const DirectSignalDocument &document) -> QCoro::Task<> {
            if (const auto self = weak.lock()) return self->applyAnswer(std::move(stop), document);
            return nothingToDo();
        },
    };
}

QCoro::Task<DirectPeerProxyEndpoints> DirectControllerDialer::connect(std::stop_token stop) {
    const auto self = shared_from_this();
    if (!m_link->environment().isSignedInAs(m_userID)) throw Error(ErrorCase::signedOut);
    m_link->beginNegotiation(protocol::Uuid::random().toLowerString());
    const auto connection = m_link->makeConnection();
    auto offer = co_await makeOffer(stop, connection);
    co_await publishOffer(stop, connection, std::move(offer));
    if (!m_link->isOpen()) co_await waitUntilOpen(stop);
    const auto endpoints = proxyEndpoints();
    if (!endpoints) throw Error(ErrorCase::localProxyUnavailable);
    co_return *endpoints;
}

void DirectControllerDialer::throwUnlessCurrent(const std::stop_token &stop,
                                                const std::shared_ptr<webrtc::PeerConnection> &connection) const {
    async::throwIfStopped(stop);
    if (m_link->connection() != connection) throw async::Cancelled();
}

// The receive-only video line, the channel, the loopback listeners and the local description.
QCoro::Task<webrtc::SessionDescription> DirectControllerDialer::makeOffer(
    std::stop_token stop, std::shared_ptr<webrtc::PeerConnection> connection) {
    if (!connection->addVideoTransceiver(webrtc::TransceiverDirection::receiveOnly)) {
        throw Error(ErrorCase::peerUnavailable);
    }
    m_link->makeChannel();
    const auto &environment = m_link->environment();
    for (std::size_t i = 0; i < DirectTunnelPortMap::kListeners.size(); ++i) {
        const auto &listener = DirectTunnelPortMap::kListeners[i];
        const quint16 local = environment.localPorts ? (*environment.localPorts)[i] : listener.localPort;
        co_await m_link->multiplexer()->startListener(stop, local, listener.targetPort);
        throwUnlessCurrent(stop, connection);
    }
    auto offer = co_await connection->createOffer(stop);
    throwUnlessCurrent(stop, connection);
    co_await connection->setLocalDescription(offer, stop);
    throwUnlessCurrent(stop, connection);
    co_return offer;
}

// Writes the offer document, then lets the candidates go and follows the document.
QCoro::Task<> DirectControllerDialer::publishOffer(std::stop_token stop,
                                                   std::shared_ptr<webrtc::PeerConnection> connection,
                                                   webrtc::SessionDescription offer) {
    const auto now = clock().wallTime();
    Value document{{"hostDeviceId", m_hostDeviceID.toLowerString()},
                   {"controllerDeviceId", m_controllerDeviceID.toLowerString()},
                   {"offer", offer.sdp},
                   {"answer", ""},
                   {"controllerCandidates", Value::object()},
                   {"hostCandidates", Value::object()},
                   {"state", "offered"},
                   {"createdAt", DirectSignalDocument::millisecondsSince1970(now)},
                   {"expiresAt", DirectSignalDocument::millisecondsSince1970(now + DirectPeerLink::kOfferLifetime)},
                   {"schemaVersion", 1}};
    const std::string documentID = *m_link->signalDocumentID();
    async::OneShot<bool> written;
    m_offerWrite = written;
    m_writes.spawn([this, document = std::move(document), documentID, written](std::stop_token stop) {
        return writeOffer(std::move(stop), document, documentID, written);
    });
    co_await written.wait(stop);
    throwUnlessCurrent(stop, connection);

    m_link->documentWritten();
    m_link->observeDocument();
    m_tasks.spawn([this, documentID](std::stop_token stop) { return removeLeftovers(std::move(stop), documentID); });
}

QCoro::Task<> DirectControllerDialer::writeOffer(std::stop_token stop, Value document, std::string documentID,
                                                 async::OneShot<bool> written) {
    try {
        co_await m_link->store().setValue(stop, std::move(document), std::move(documentID));
        written.complete(true);
    } catch (const std::exception &) {
        written.fail(std::current_exception());
    }
}

QCoro::Task<> DirectControllerDialer::removeLeftovers(std::stop_token stop, std::string current) {
    const auto weak = weak_from_this();
    // One look at the user's documents; a database that does not answer leaves them for the next time.
    const auto documents = co_await m_link->store().readDocuments(stop);
    if (weak.expired() || !documents) co_return;
    const auto now = clock().wallTime();
    const auto mine = m_controllerDeviceID.toLowerString();
    for (const auto &document : *documents) {
        if (document.id == current) continue;
        const auto expiry = document.date("expiresAt");
        const bool expired = expiry && *expiry <= now;
        if (!expired && document.string("controllerDeviceId") != mine) continue;
        try {
            co_await m_link->store().removeValue(stop, document.id);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &e) {
            qCWarning(log::directPeer, "Could not remove the direct signalling document %s: %s", document.id.c_str(),
                      e.what());
        }
        if (weak.expired()) co_return;
    }
}

QCoro::Task<> DirectControllerDialer::waitUntilOpen(std::stop_token stop) {
    async::OneShot<bool> opened;
    m_openWaiter = [opened](std::exception_ptr error) {
        if (error) {
            opened.fail(error);
        } else {
            opened.complete(true);
        }
    };
    if (m_openTimer) clock().cancelTimer(*m_openTimer);
    m_openTimer = clock().startTimer(kOpenLimit, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        self->m_openTimer.reset();
        self->resumeOpenWaiter(std::make_exception_ptr(Error(ErrorCase::connectionTimedOut)));
    });
    co_await opened.wait(stop);
}

void DirectControllerDialer::resumeOpenWaiter(std::exception_ptr error) {
    if (auto waiter = std::exchange(m_openWaiter, nullptr)) waiter(error);
}

QCoro::Task<> DirectControllerDialer::applyAnswer(std::stop_token stop, DirectSignalDocument document) {
    const auto weak = weak_from_this();
    const auto connection = m_link->connection();
    const auto answer = document.string("answer");
    if (!connection || connection->hasRemoteDescription() || m_answering == connection.get() || !answer ||
        answer->empty()) {
        co_return;
    }
    m_answering = connection.get();
    try {
        webrtc::SessionDescription remote{webrtc::SessionDescription::Type::answer, *answer};
        co_await m_link->setRemote(stop, std::move(remote));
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
}

std::optional<DirectPeerProxyEndpoints> DirectControllerDialer::proxyEndpoints() const {
    if (!m_link->isOpen() || !m_link->multiplexer()) return std::nullopt;
    const auto ports = m_link->multiplexer()->listeningPorts();
    if (ports.size() < 2) return std::nullopt;
    const auto controlPlane = protocol::Url::parse("http://127.0.0.1:" + std::to_string(ports[0]));
    const auto liveKit = protocol::Url::parse("ws://127.0.0.1:" + std::to_string(ports[1]));
    if (!controlPlane || !liveKit) return std::nullopt;
    return DirectPeerProxyEndpoints{*controlPlane, *liveKit};
}

QCoro::Task<> DirectControllerDialer::stop() {
    const auto self = shared_from_this();
    // Work of the earlier negotiation ends here, not in the middle of the next one.
    m_tasks.cancel();
    m_link->cancelTasks();
    m_link->closeConnection();
    if (m_openTimer) clock().cancelTimer(*std::exchange(m_openTimer, std::nullopt));
    resumeOpenWaiter(std::make_exception_ptr(async::Cancelled()));
    if (const auto write = std::exchange(m_offerWrite, std::nullopt)) {
        try {
            co_await write->wait({});  // at most the store's write limit
        } catch (const std::exception &) {
            // Not written, or not known to be: removed all the same.
        }
    }
    co_await m_link->removeDocument();
    m_answering = nullptr;
}

}  // namespace tolvan::tunnel
