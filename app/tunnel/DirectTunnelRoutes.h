#pragma once
#include "controller/ControllerTunnel.h"
#include "host/HostTunnel.h"
#include "tunnel/DirectPeerTunnel.h"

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

// The host runtime's view of a host-role DirectPeerTunnel.
class HostDirectTunnel final : public host::HostTunnel {
public:
    explicit HostDirectTunnel(std::shared_ptr<DirectPeerTunnel> tunnel) : m_tunnel(std::move(tunnel)) {}
    // The tunnel, and through it the peer connection it uses (DirectPeerTunnel::peerConnection()).
    DirectPeerTunnel &tunnel() const { return *m_tunnel; }

    void setMessageHandler(MessageHandler handler) override { m_tunnel->setMessageHandler(std::move(handler)); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) override {
        m_tunnel->setConnectionPreparationHandler(std::move(handler));
    }
    QCoro::Task<> startHostListening(std::stop_token stop) override;
    bool hasPeerConnection() const override { return m_tunnel->peerConnection() != nullptr; }
    bool isOpen() const override { return m_tunnel->isOpen(); }
    bool sendMessage(const std::string &label, const QByteArray &data) override {
        return m_tunnel->sendMessage(label, data);
    }
    void setHostSessionBusy(bool busy) override { m_tunnel->setHostSessionBusy(busy); }
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) override;
    QCoro::Task<> stopDirectScreenShare() override;
    QCoro::Task<> stop() override;

private:
    std::shared_ptr<DirectPeerTunnel> m_tunnel;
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
    // The host's screen arrives with the tunnel's video track; none until that exists.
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

// Host-role and controller-role tunnels on a given environment.
host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, DirectTunnelHooks hooks = {});
controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectTunnelHooks hooks = {});

// What the application's tunnels are made from: the realtime database at `realtimeDatabaseURL`
// (signed in as `user`), webrtcbin peers with the one STUN server.
struct DirectTunnelSetup {
    QString realtimeDatabaseURL;
    std::shared_ptr<http::HttpClient> http;
    async::Clock &clock;
    account::AccountUser &user;
    std::string stunServerURL;
    QList<QSslCertificate> extraCaCertificates;
};

// The application's factories. Each holds a database client of its own, made with the first
// tunnel, which the host's tunnel shares with its busy-request tunnels (one stream each).
host::HostTunnelFactory hostTunnelFactory(DirectTunnelSetup setup, DirectTunnelHooks hooks = {});
controller::ControllerTunnelFactory controllerTunnelFactory(DirectTunnelSetup setup, DirectTunnelHooks hooks = {});

}  // namespace tolvan::tunnel
