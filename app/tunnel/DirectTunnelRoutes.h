#pragma once
#include "controller/ControllerTunnel.h"
#include "controller/DirectAvailability.h"
#include "host/HostTunnel.h"
#include "tunnel/DirectPeerTunnel.h"
#include "tunnel/DirectScreenCapturer.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <string>

namespace tolvan::account {
class AccountUser;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::tunnel {

// The direct screen of one host-role tunnel: its peer preparation adds the screen track to each
// new connection, and each screen share runs a DirectScreenCapturer of the display into it.
// Main thread only.
class HostDirectScreen : public std::enable_shared_from_this<HostDirectScreen> {
public:
    // `screen` and `clock` must outlive it.
    HostDirectScreen(capture::ScreenCapture &screen, async::Clock &clock) : m_screen(screen), m_clock(clock) {}

    void preparePeer(webrtc::PeerConnection &peer);
    // Captures the display into the track of `peer`, in place of an earlier capture. Throws
    // DirectPeerTunnelError::peerUnavailable when `peer` has no screen track, else the capturer's error.
    QCoro::Task<> start(std::stop_token stop, webrtc::PeerConnection &peer, std::uint32_t displayID);
    QCoro::Task<> stop();
    // Told when a capture ends on its own (the display went away).
    void setStopHandler(host::HostTunnel::ScreenStopHandler handler) { m_stopHandler = std::move(handler); }
    bool isCapturing() const { return m_capturer && m_capturer->isCapturing(); }

private:
    capture::ScreenCapture &m_screen;
    async::Clock &m_clock;
    const webrtc::PeerConnection *m_peer = nullptr;  // the connection the track was added to
    std::shared_ptr<webrtc::VideoTrackSender> m_track;
    std::shared_ptr<DirectScreenCapturer> m_capturer;
    std::uint64_t m_generation = 0;  // counts starts and stops
    host::HostTunnel::ScreenStopHandler m_stopHandler;
};

// The host runtime's view of a host-role DirectPeerTunnel.
class HostDirectTunnel final : public host::HostTunnel {
public:
    explicit HostDirectTunnel(std::shared_ptr<DirectPeerTunnel> tunnel, std::shared_ptr<HostDirectScreen> screen = {})
        : m_tunnel(std::move(tunnel)), m_screen(std::move(screen)) {}
    // The tunnel, and through it the peer connection it uses (DirectPeerTunnel::peerConnection()).
    DirectPeerTunnel &tunnel() const { return *m_tunnel; }

    void setMessageHandler(MessageHandler handler) override { m_tunnel->setMessageHandler(std::move(handler)); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) override {
        m_tunnel->setConnectionPreparationHandler(std::move(handler));
    }
    void setScreenStopHandler(ScreenStopHandler handler) override {
        if (m_screen) m_screen->setStopHandler(std::move(handler));
    }
    QCoro::Task<> startHostListening(std::stop_token stop) override;
    bool hasPeerConnection() const override { return m_tunnel->peerConnection() != nullptr; }
    bool isOpen() const override { return m_tunnel->isOpen(); }
    bool sendMessage(const std::string &label, const QByteArray &data) override {
        return m_tunnel->sendMessage(label, data);
    }
    void setHostSessionBusy(bool busy) override { m_tunnel->setHostSessionBusy(busy); }
    void setPublicRoute(bool answered) override { m_tunnel->setPublicRoute(answered); }
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) override;
    QCoro::Task<> stopDirectScreenShare() override;
    void dropPeerConnection() override { m_tunnel->dropConnection(); }
    QCoro::Task<> stop() override;

private:
    std::shared_ptr<DirectPeerTunnel> m_tunnel;
    std::shared_ptr<HostDirectScreen> m_screen;
};

// The controller session's view of a controller-role DirectPeerTunnel.
class ControllerDirectTunnel final : public controller::ControllerTunnel {
public:
    explicit ControllerDirectTunnel(std::shared_ptr<DirectPeerTunnel> tunnel) : m_tunnel(std::move(tunnel)) {}
    // The tunnel, and through it the peer connection it uses (DirectPeerTunnel::peerConnection()).
    DirectPeerTunnel &tunnel() const { return *m_tunnel; }

    QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop) override;
    QCoro::Task<> stop() override;
    bool isOpen() const override { return m_tunnel->isOpen(); }
    bool sendMessage(const std::string &label, const QByteArray &data) override {
        return m_tunnel->sendMessage(label, data);
    }
    // The host's screen arrives with the tunnel's video track; none until that exists. The
    // factory's tunnels set it when their connection reports the peer's video.
    std::shared_ptr<room::RemoteVideoTrack> remoteDirectVideoTrack() const override { return m_remoteVideoTrack; }
    void setRemoteDirectVideoTrack(std::shared_ptr<room::RemoteVideoTrack> track) {
        m_remoteVideoTrack = std::move(track);
    }
    void setMessageHandler(MessageHandler handler) override { m_tunnel->setMessageHandler(std::move(handler)); }

private:
    std::shared_ptr<DirectPeerTunnel> m_tunnel;
    std::shared_ptr<room::RemoteVideoTrack> m_remoteVideoTrack;
};

// Optional additions to every tunnel a factory makes (see DirectPeerTunnel's hooks).
struct DirectTunnelHooks {
    DirectPeerTunnel::PreparePeer preparePeer;
    DirectPeerTunnel::StartScreenShare startScreenShare;  // host only
    DirectPeerTunnel::StopScreenShare stopScreenShare;    // host only
};

// Host-role and controller-role tunnels on a given environment. With a `screen`, each host tunnel
// sends the display of its screen shares from it (a HostDirectScreen in place of the hooks' own
// screen share; the hooks' peer preparation runs first).
host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, DirectTunnelHooks hooks = {},
                                          capture::ScreenCapture *screen = nullptr);
controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectTunnelHooks hooks = {});
// Reads the hosts' availability documents of the user's root on the environment's database, at
// most the signal store's write limit.
controller::DirectAvailabilityReader directAvailabilityReader(DirectPeerEnvironment environment);

// What the application's tunnels are made from: the realtime database at `realtimeDatabaseURL`
// (signed in as `user`), webrtcbin peers with the one STUN server.
struct DirectTunnelSetup {
    QString realtimeDatabaseURL;
    std::shared_ptr<http::HttpClient> http;
    async::Clock &clock;
    account::AccountUser &user;
    std::string stunServerURL;
    QList<QSslCertificate> extraCaCertificates;
    // The host's screen for the direct screen track (the room track's capture); the host only.
    capture::ScreenCapture *screen = nullptr;
};

// The application's factories. Each holds a database client of its own, made with the first
// tunnel, which the host's tunnel shares with its busy-request tunnels (one stream each).
host::HostTunnelFactory hostTunnelFactory(DirectTunnelSetup setup, DirectTunnelHooks hooks = {});
// The controller's side: its tunnels and the reader of its hosts' availability, on one client.
struct ControllerDirectRoute {
    controller::ControllerTunnelFactory makeTunnel;
    controller::DirectAvailabilityReader readAvailability;
};
ControllerDirectRoute controllerDirectRoute(DirectTunnelSetup setup, DirectTunnelHooks hooks = {});

}  // namespace tolvan::tunnel
