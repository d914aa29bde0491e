#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"
#include "controller/DirectPeerProxyEndpoints.h"
#include "core/Uuid.h"
#include "tunnel/DirectPeerLink.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::tunnel {

using controller::DirectPeerProxyEndpoints;

// The controller's end of a direct peer session, made for one connection attempt: connect()
// makes the peer (a receive-only video transceiver, the ordered data channel, the multiplexer's
// three loopback listeners), writes the offer (expiry 180 s), applies the host's answer once,
// and returns the loopback URLs of the host's control plane and media server once the channel
// is open, within 35 s. Once its offer is written it looks at the user's documents once and
// removes the expired ones and its own earlier ones. A connection that ends afterwards only
// makes isOpen() false; the controller's supervision decides what follows.
//
// Main thread only.
class DirectControllerDialer : public std::enable_shared_from_this<DirectControllerDialer> {
public:
    using MessageHandler = DirectPeerLink::MessageHandler;
    using PreparePeer = DirectPeerLink::PreparePeer;
    using VideoTrackHandler = DirectPeerLink::VideoTrackHandler;

    static constexpr std::chrono::seconds kOpenLimit{35};

    static std::shared_ptr<DirectControllerDialer> make(DirectPeerEnvironment environment, std::string userID,
                                                        protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID);
    ~DirectControllerDialer();
    DirectControllerDialer(const DirectControllerDialer &) = delete;
    DirectControllerDialer &operator=(const DirectControllerDialer &) = delete;

    // Writes the offer and returns the proxy endpoints once the data channel is open. Throws
    // DirectPeerTunnelError (signedOut for another user or nobody; peerUnavailable;
    // connectionTimedOut after 35 s; localProxyUnavailable), the peer connection's or the store's
    // error, or async::Cancelled when `stop` stops or stop() is called. What was set up stays
    // until stop().
    QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop);
    // Ends the channel and the connection, and removes the offer once its write has ended (a
    // removal that overtook it would leave the offer behind). Never fails.
    QCoro::Task<> stop();

    // Once open: the loopback URLs of the host's control plane and media server.
    std::optional<DirectPeerProxyEndpoints> proxyEndpoints() const;
    bool isOpen() const { return m_link->isOpen(); }
    webrtc::PeerConnection *peerConnection() const { return m_link->peerConnection(); }
    DirectTunnelMultiplexer *multiplexer() const { return m_link->multiplexer(); }
    bool sendMessage(const std::string &label, const QByteArray &data) { return m_link->sendMessage(label, data); }
    const std::optional<std::string> &signalDocumentID() const { return m_link->signalDocumentID(); }

    void setMessageHandler(MessageHandler handler) { m_link->setMessageHandler(std::move(handler)); }
    // See DirectPeerLink::PreparePeer: called before the offer is created.
    void setPreparePeer(PreparePeer preparePeer) { m_link->setPreparePeer(std::move(preparePeer)); }
    void setVideoTrackHandler(VideoTrackHandler handler) { m_link->setVideoTrackHandler(std::move(handler)); }

private:
    DirectControllerDialer(std::string userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID);

    DirectPeerLink::Events linkEvents();
    async::Clock &clock() const { return m_link->environment().clock; }
    // Ends connect() when `stop` stops, or stop() has replaced the connection meanwhile.
    void throwUnlessCurrent(const std::stop_token &stop,
                            const std::shared_ptr<webrtc::PeerConnection> &connection) const;
    QCoro::Task<webrtc::SessionDescription> makeOffer(std::stop_token stop,
                                                      std::shared_ptr<webrtc::PeerConnection> connection);
    QCoro::Task<> publishOffer(std::stop_token stop, std::shared_ptr<webrtc::PeerConnection> connection,
                               webrtc::SessionDescription offer);
    // Writes the offer to its end, whoever stops waiting for it, and tells `written`.
    QCoro::Task<> writeOffer(std::stop_token stop, realtimedb::Value document, std::string documentID,
                             async::OneShot<bool> written);
    // Removes the expired documents of the user's root and this controller's earlier ones.
    QCoro::Task<> removeLeftovers(std::stop_token stop, std::string current);
    QCoro::Task<> waitUntilOpen(std::stop_token stop);
    void resumeOpenWaiter(std::exception_ptr error);
    // The host's answer in a value of the document, applied once.
    QCoro::Task<> applyAnswer(std::stop_token stop, DirectSignalDocument document);

    const std::string m_userID;
    const protocol::Uuid m_hostDeviceID;
    const protocol::Uuid m_controllerDeviceID;
    std::shared_ptr<DirectPeerLink> m_link;

    // The offer's write, which stop() lets end before it removes the document.
    std::optional<async::OneShot<bool>> m_offerWrite;
    // The caller of connect() while it waits for the open; resumed once.
    std::function<void(std::exception_ptr)> m_openWaiter;
    std::optional<std::uint64_t> m_openTimer;
    // The connection whose answer is being set: the document's next values, which hold the same
    // answer meanwhile, leave it alone.
    const webrtc::PeerConnection *m_answering = nullptr;

    // The offer's write, which runs to its end; only the destructor stops it.
    async::TaskScope m_writes;
    // The look at the user's documents; stop() and the destructor stop it.
    async::TaskScope m_tasks;
};

}  // namespace tolvan::tunnel
