#include "tunnel/DirectHostListener.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "log/Log.h"
#include "tunnel/DirectPeerTunnelError.h"

#include <algorithm>

namespace tolvan::tunnel {
namespace {

using realtimedb::Value;
using Error = DirectPeerTunnelError;
using ErrorCase = DirectPeerTunnelError::Case;

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Ends work of a listener that stopped or went meanwhile.
void throwIfGone(const std::stop_token &stop, const std::weak_ptr<DirectHostListener> &listener) {
    async::throwIfStopped(stop);
    if (listener.expired()) throw async::Cancelled();
}

void logEnded() {
    qCInfo(log::directPeer) << "Direct peer connection ended; listening again";
}

}  // namespace

std::shared_ptr<DirectHostListener> DirectHostListener::make(DirectPeerEnvironment environment, std::string userID,
                                                             protocol::Uuid hostDeviceID) {
    const auto listener = std::shared_ptr<DirectHostListener>(new DirectHostListener(userID, hostDeviceID));
    listener->m_link = DirectPeerLink::make(DirectPeerLink::Side::host, std::move(environment), std::move(userID),
                                            listener->ownLinkEvents());
    listener->m_availability =
        std::make_unique<DirectAvailabilityWriter>(listener->m_link->store(), listener->clock(), hostDeviceID);
    return listener;
}

DirectHostListener::DirectHostListener(std::string userID, protocol::Uuid hostDeviceID)
    : m_userID(std::move(userID)), m_hostDeviceID(hostDeviceID) {}

DirectHostListener::~DirectHostListener() {
    if (m_idleTimer) clock().cancelTimer(*m_idleTimer);
    if (m_renewalTimer) clock().cancelTimer(*m_renewalTimer);
    if (m_hostObserver) m_link->store().removeObserver(*m_hostObserver);
}

// The host's own connection ends in a reset, and the host listens again.
DirectPeerLink::Events DirectHostListener::ownLinkEvents() {
    const auto weak = weak_from_this();
    const auto again = [weak] {
        if (const auto self = weak.lock()) {
            self->resetConnection();
            self->relisten();
        }
    };
    return {
        .opened = {},
        .ended =
            [again](DirectPeerLink &) {
                logEnded();
                again();
            },
        .documentRemoved = [again](DirectPeerLink &) { again(); },
        .documentChanged = {},
    };
}

// A busy-request link delivers no message to the host's session and, once its connection or
// document ends, only resets.
std::shared_ptr<DirectPeerLink> DirectHostListener::makeBusyRequestLink() const {
    DirectPeerLink::Events events{
        .opened = {},
        .ended =
            [](DirectPeerLink &link) {
                logEnded();
                link.reset();
            },
        .documentRemoved = [](DirectPeerLink &link) { link.reset(); },
        .documentChanged = {},
    };
    return DirectPeerLink::make(DirectPeerLink::Side::host, m_link->environment(), m_userID, std::move(events));
}

QCoro::Task<> DirectHostListener::startHostListening(std::stop_token stop) {
    const auto self = shared_from_this();
    async::throwIfStopped(stop);
    if (!m_link->environment().isSignedInAs(m_userID)) throw Error(ErrorCase::signedOut);
    co_await m_availability->start(stop);
    listen();
}

QCoro::Task<> DirectHostListener::stop() {
    const auto self = shared_from_this();
    // Work of the earlier negotiation ends here, not in the middle of the next one.
    m_tasks.cancel();
    m_link->cancelTasks();
    // No new busy-request link appears while the others stop.
    if (m_hostObserver) m_link->store().removeObserver(*std::exchange(m_hostObserver, std::nullopt));
    auto busy = std::exchange(m_busyRequestPeers, {});
    for (auto &[id, peer] : busy) co_await peer->stop();
    forgetConnection();
    m_link->closeConnection();
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
    co_await m_link->removeDocument();
    co_await m_availability->withdraw();
}

// Offers.

void DirectHostListener::listen() {
    auto &store = m_link->store();
    if (m_hostObserver) store.removeObserver(*std::exchange(m_hostObserver, std::nullopt));
    const auto weak = weak_from_this();
    m_hostObserver = store.observeDocuments([weak](std::vector<DirectSignalDocument> documents) {
        const auto self = weak.lock();
        if (!self) return;
        self->m_tasks.spawn([self = self.get(), documents = std::move(documents)](std::stop_token stop) mutable {
            return self->examineSnapshot(std::move(stop), std::move(documents));
        });
    });
}

void DirectHostListener::relisten() {
    if (!m_link->environment().isSignedInAs(m_userID)) {
        qCWarning(log::directPeer) << "Not listening for direct offers again: the tunnel's user is signed out";
        return;
    }
    listen();
}

QCoro::Task<> DirectHostListener::examineSnapshot(std::stop_token stop, std::vector<DirectSignalDocument> documents) {
    co_await stopGoneBusyRequests(stop, documents);
    co_await removeExpired(stop, documents);

    const auto pending = std::find_if(documents.begin(), documents.end(),
                                      [&](const DirectSignalDocument &document) { return isPendingOffer(document); });
    if (pending == documents.end()) co_return;
    const DirectSignalDocument offer = *pending;

    // The running session's own controller offering again has lost its connection, which this
    // host may not have noticed yet: its offer replaces the connection.
    const bool replacesConnection = m_hostSessionBusy && isFromSessionController(offer);
    if (m_hostSessionBusy && !replacesConnection) {
        co_await answerBusyRequest(stop, offer);
    } else {
        co_await takeOffer(stop, offer, replacesConnection);
    }
}

// Busy-request links whose document is gone.
QCoro::Task<> DirectHostListener::stopGoneBusyRequests(std::stop_token stop,
                                                       const std::vector<DirectSignalDocument> &documents) {
    const auto weak = weak_from_this();
    std::vector<std::shared_ptr<DirectPeerLink>> stale;
    for (auto it = m_busyRequestPeers.begin(); it != m_busyRequestPeers.end();) {
        const bool present = std::any_of(documents.begin(), documents.end(), [&](const DirectSignalDocument &document) {
            return document.id == it->first;
        });
        if (present) {
            ++it;
        } else {
            stale.push_back(it->second);
            it = m_busyRequestPeers.erase(it);
        }
    }
    for (const auto &peer : stale) {
        co_await peer->stop();
        throwIfGone(stop, weak);
    }
}

// Expired documents, whichever host they name, except the live connection's own: a document
// nobody removes stays for ever and counts against the user's limit.
QCoro::Task<> DirectHostListener::removeExpired(std::stop_token stop,
                                                const std::vector<DirectSignalDocument> &documents) {
    const auto weak = weak_from_this();
    const auto now = clock().wallTime();
    for (const auto &document : documents) {
        const auto expiry = document.date("expiresAt");
        if (!expiry || *expiry > now) continue;
        if (m_link->signalDocumentID() == document.id && m_link->peerConnection()) continue;
        // Its own availability, late to be written again, is written again, not removed.
        if (m_availability->isWritten() && document.id == m_hostDeviceID.toLowerString()) continue;
        try {
            co_await m_link->store().removeValue(stop, document.id);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // The next snapshot tries again.
        }
        throwIfGone(stop, weak);
    }
}

bool DirectHostListener::isFromSessionController(const DirectSignalDocument &document) const {
    const auto controller = document.string("controllerDeviceId");
    const auto parsed = controller ? protocol::Uuid::parse(*controller) : std::nullopt;
    return parsed && m_sessionController && *parsed == *m_sessionController;
}

bool DirectHostListener::isPendingOffer(const DirectSignalDocument &document) const {
    if (document.string("hostDeviceId") != m_hostDeviceID.toLowerString()) return false;
    if (document.string("state") != "offered") return false;
    const auto expiry = document.date("expiresAt");
    if (!expiry || *expiry <= clock().wallTime()) return false;
    if (m_link->signalDocumentID() == document.id) return false;
    return !m_busyRequestPeers.contains(document.id);
}

QCoro::Task<> DirectHostListener::answerBusyRequest(std::stop_token stop, DirectSignalDocument offer) {
    const auto weak = weak_from_this();
    if (m_busyRequestPeers.size() >= kMaxBusyRequestPeers) co_return;
    const auto peer = makeBusyRequestLink();
    m_busyRequestPeers[offer.id] = peer;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        co_await answerOffer(stop, peer, offer, false);
    } catch (const async::Cancelled &) {
        cancelled = true;
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // A host that stops or goes meanwhile takes its busy-request link with it.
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
}

QCoro::Task<> DirectHostListener::takeOffer(std::stop_token stop, DirectSignalDocument offer, bool replacesConnection) {
    const auto weak = weak_from_this();
    if (m_isAcceptingOffer) co_return;
    if (replacesConnection && m_link->peerConnection()) {
        qCInfo(log::directPeer) << "The session's controller offered again; its new connection replaces the old one";
        resetConnection();
    }
    if (m_link->peerConnection()) co_return;
    m_isAcceptingOffer = true;
    std::exception_ptr failure;
    try {
        co_await answerOffer(stop, m_link, offer, true);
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
    resetConnection();
    try {
        co_await m_link->store().removeValue(stop, offer.id);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // The offer expires and goes then.
    }
}

QCoro::Task<> DirectHostListener::answerOffer(std::stop_token stop, std::shared_ptr<DirectPeerLink> link,
                                              DirectSignalDocument document, bool ownConnection) {
    const auto weak = weak_from_this();
    const auto offer = document.string("offer");
    if (!offer || offer->empty()) throw Error(ErrorCase::invalidSignal);
    const auto controllerText = document.string("controllerDeviceId");
    const auto controller = controllerText ? protocol::Uuid::parse(*controllerText) : std::nullopt;
    if (!controller) throw Error(ErrorCase::invalidSignal);

    link->beginNegotiation(document.id);
    link->documentWritten();
    if (ownConnection && m_connectionPreparation) {
        co_await m_connectionPreparation(stop);
        throwIfGone(stop, weak);
    }
    if (link->signalDocumentID() != document.id) throw async::Cancelled();
    const auto connection = link->makeConnection();
    if (ownConnection) {
        m_connectionController = controller;
        if (!m_hostSessionBusy) armIdleLimit();
    }
    const auto stillCurrent = [&] {
        throwIfGone(stop, weak);
        if (link->connection() != connection) throw async::Cancelled();
    };

    webrtc::SessionDescription remote{webrtc::SessionDescription::Type::offer, *offer};
    co_await link->setRemote(stop, std::move(remote));
    stillCurrent();
    link->takeRemoteCandidates(document.candidates("controllerCandidates"));

    const auto answer = co_await connection->createAnswer(stop);
    stillCurrent();
    co_await connection->setLocalDescription(answer, stop);
    stillCurrent();
    Value answered{{"answer", answer.sdp}, {"state", "answered"}};
    co_await link->store().updateValues(stop, std::move(answered), document.id);
    stillCurrent();
    link->observeDocument();
    if (ownConnection) renewExpiryLater();
}

// The host's own connection.

void DirectHostListener::forgetConnection() {
    if (m_idleTimer) clock().cancelTimer(*std::exchange(m_idleTimer, std::nullopt));
    if (m_renewalTimer) clock().cancelTimer(*std::exchange(m_renewalTimer, std::nullopt));
    m_connectionController.reset();
}

void DirectHostListener::resetConnection() {
    forgetConnection();
    m_link->reset();
}

void DirectHostListener::setHostSessionBusy(bool busy) {
    m_hostSessionBusy = busy;
    // The session's controller is the one whose connection was open when it began.
    m_sessionController = busy && m_link->isOpen() ? m_connectionController : std::nullopt;
    if (busy) {
        if (m_idleTimer) clock().cancelTimer(*std::exchange(m_idleTimer, std::nullopt));
    } else if (m_link->peerConnection()) {
        armIdleLimit();
    }
}

void DirectHostListener::armIdleLimit() {
    if (m_idleTimer) clock().cancelTimer(*m_idleTimer);
    m_idleTimer = clock().startTimer(kIdleLimit, [this, peer = m_link->generation()] {
        m_idleTimer.reset();
        if (!m_link->peerConnection() || m_link->generation() != peer || m_hostSessionBusy) return;
        qCInfo(log::directPeer) << "Direct peer connection carried no session for" << kIdleLimit.count()
                                << "s; giving it up";
        m_link->fail();
    });
}

// The document of a connection the host holds must not look abandoned to whoever removes
// expired documents.
void DirectHostListener::renewExpiryLater() {
    if (m_renewalTimer) clock().cancelTimer(*m_renewalTimer);
    m_renewalTimer = clock().startTimer(kExpiryRenewal, [this, peer = m_link->generation()] {
        m_renewalTimer.reset();
        if (!m_link->peerConnection() || m_link->generation() != peer || !m_link->signalDocumentID()) return;
        const auto expiresAt = clock().wallTime() + DirectPeerLink::kOfferLifetime;
        m_link->writeQuietly(Value{{"expiresAt", DirectSignalDocument::millisecondsSince1970(expiresAt)}});
        renewExpiryLater();
    });
}

QCoro::Task<> DirectHostListener::startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) {
    const auto self = shared_from_this();
    if (!m_link->peerConnection() || !m_startScreenShare) throw Error(ErrorCase::peerUnavailable);
    const auto connection = m_link->connection();
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
    co_await m_startScreenShare(stop, *connection, displayID);
    m_screenShared = true;
}

QCoro::Task<> DirectHostListener::stopDirectScreenShare() {
    const auto self = shared_from_this();
    if (m_screenShared && m_stopScreenShare) co_await m_stopScreenShare();
    m_screenShared = false;
}

}  // namespace tolvan::tunnel
