#pragma once
#include "async/TaskScope.h"
#include "core/Uuid.h"
#include "tunnel/DirectAvailabilityWriter.h"
#include "tunnel/DirectPeerLink.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::tunnel {

// The host's end of direct peer sessions. startHostListening() writes the host's availability
// (DirectAvailabilityWriter), kept fresh until stop(), and watches its own user's signalling
// documents: it removes every expired one it sees whichever host it names (not the live
// connection's, whose expiry it moves a full offer lifetime ahead every 60 s, so that an expired
// document is one nobody uses), answers the first pending offer addressed to its host id, and
// while the host is busy answers up to four more with busy-request links that carry streams but
// no message; an offer of the busy session's own controller replaces the host's connection
// instead, since that controller has lost its own. A connection that carries no session for
// 60 s is given up. The host resets and listens again after a failed answer, the connection's
// end (DirectPeerLink) or a removed document.
//
// Main thread only.
class DirectHostListener : public std::enable_shared_from_this<DirectHostListener> {
public:
    using MessageHandler = DirectPeerLink::MessageHandler;
    using PreparePeer = DirectPeerLink::PreparePeer;
    // Awaited before the host answers an offer that is not a busy request; its failure refuses it.
    using ConnectionPreparation = std::function<QCoro::Task<>(std::stop_token)>;
    // The host's direct screen: started on a display of the answered connection, stopped.
    using StartScreenShare = std::function<QCoro::Task<>(std::stop_token, webrtc::PeerConnection &, std::uint32_t)>;
    using StopScreenShare = std::function<QCoro::Task<>()>;

    // A connection that carries no session for this long is given up, so that an idle peer does
    // not keep every other device's offer waiting.
    static constexpr std::chrono::seconds kIdleLimit{60};
    // While the host holds a connection, this often its document's expiry is moved on to a full
    // offer lifetime from then.
    static constexpr std::chrono::seconds kExpiryRenewal{60};
    static constexpr std::size_t kMaxBusyRequestPeers = 4;

    static std::shared_ptr<DirectHostListener> make(DirectPeerEnvironment environment, std::string userID,
                                                    protocol::Uuid hostDeviceID);
    ~DirectHostListener();
    DirectHostListener(const DirectHostListener &) = delete;
    DirectHostListener &operator=(const DirectHostListener &) = delete;

    // Writes the availability and (re)installs the observer of the user's documents; every
    // snapshot is examined anew. Throws DirectPeerTunnelError::signedOut unless the signed-in
    // user is the listener's, or the store's error when the availability cannot be written
    // (nothing listens then).
    QCoro::Task<> startHostListening(std::stop_token stop);
    // Ends the busy-request links, the observers, the connection and the screen share, and
    // removes the signal document and the availability once its writes in flight ended. Never fails.
    QCoro::Task<> stop();
    // Whether the host's public route answered, which its availability tells controllers
    // (written at once when it changes while the host listens).
    void setPublicRoute(std::optional<bool> publicRoute) { m_availability->setPublicRoute(publicRoute); }
    // Starts the direct screen on a display of the answered connection through the screen share
    // hooks, in place of an earlier share. Throws peerUnavailable before an offer was answered or
    // without hooks, else the hook's error.
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID);
    QCoro::Task<> stopDirectScreenShare();
    // Set while a session runs. A connection without a session is given up after kIdleLimit;
    // while busy, the session's own controller may offer again (see the class).
    void setHostSessionBusy(bool busy);
    // The current connection is given up as after its failure (reset, listen again); nothing
    // without one.
    void dropConnection() { m_link->fail(); }

    bool isOpen() const { return m_link->isOpen(); }
    // The connection of the current negotiation or session, if any.
    webrtc::PeerConnection *peerConnection() const { return m_link->peerConnection(); }
    DirectTunnelMultiplexer *multiplexer() const { return m_link->multiplexer(); }
    bool sendMessage(const std::string &label, const QByteArray &data) { return m_link->sendMessage(label, data); }
    const std::optional<std::string> &signalDocumentID() const { return m_link->signalDocumentID(); }
    bool isListening() const { return m_hostObserver.has_value(); }
    std::size_t busyRequestPeerCount() const { return m_busyRequestPeers.size(); }

    void setMessageHandler(MessageHandler handler) { m_link->setMessageHandler(std::move(handler)); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) {
        m_connectionPreparation = std::move(handler);
    }
    // See DirectPeerLink::PreparePeer: called on the host's own connections, before the offer is applied.
    void setPreparePeer(PreparePeer preparePeer) { m_link->setPreparePeer(std::move(preparePeer)); }
    void setScreenShare(StartScreenShare start, StopScreenShare stop) {
        m_startScreenShare = std::move(start);
        m_stopScreenShare = std::move(stop);
    }

private:
    DirectHostListener(std::string userID, protocol::Uuid hostDeviceID);

    DirectPeerLink::Events ownLinkEvents();
    std::shared_ptr<DirectPeerLink> makeBusyRequestLink() const;
    async::Clock &clock() const { return m_link->environment().clock; }

    // Offers.
    void listen();
    void relisten();
    QCoro::Task<> examineSnapshot(std::stop_token stop, std::vector<DirectSignalDocument> documents);
    QCoro::Task<> stopGoneBusyRequests(std::stop_token stop, const std::vector<DirectSignalDocument> &documents);
    QCoro::Task<> removeExpired(std::stop_token stop, const std::vector<DirectSignalDocument> &documents);
    bool isPendingOffer(const DirectSignalDocument &document) const;
    bool isFromSessionController(const DirectSignalDocument &document) const;
    QCoro::Task<> answerBusyRequest(std::stop_token stop, DirectSignalDocument offer);
    QCoro::Task<> takeOffer(std::stop_token stop, DirectSignalDocument offer, bool replacesConnection);
    // Answers the offer on `link`: the host's own connection, or a busy-request link, which runs
    // no preparation and has neither idle limit nor expiry renewal.
    QCoro::Task<> answerOffer(std::stop_token stop, std::shared_ptr<DirectPeerLink> link, DirectSignalDocument document,
                              bool ownConnection);

    // The host's own connection.
    void forgetConnection();
    void resetConnection();
    void armIdleLimit();
    void renewExpiryLater();

    const std::string m_userID;
    const protocol::Uuid m_hostDeviceID;
    std::shared_ptr<DirectPeerLink> m_link;  // the host's own connection
    std::unique_ptr<DirectAvailabilityWriter> m_availability;  // on the link's store: goes first
    std::map<std::string, std::shared_ptr<DirectPeerLink>> m_busyRequestPeers;

    ConnectionPreparation m_connectionPreparation;
    StartScreenShare m_startScreenShare;
    StopScreenShare m_stopScreenShare;
    bool m_screenShared = false;

    std::optional<DirectSignalStore::Handle> m_hostObserver;
    bool m_isAcceptingOffer = false;
    bool m_hostSessionBusy = false;
    // The controller of the offer the current connection answers, and of the connection that was
    // open when the running session began.
    std::optional<protocol::Uuid> m_connectionController;
    std::optional<protocol::Uuid> m_sessionController;
    std::optional<std::uint64_t> m_idleTimer;
    std::optional<std::uint64_t> m_renewalTimer;

    // Work started from the documents' snapshots; stop() and the destructor stop it.
    async::TaskScope m_tasks;
};

}  // namespace tolvan::tunnel
