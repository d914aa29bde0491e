#pragma once
#include "controller/ControllerTunnel.h"
#include "controller/DirectAvailability.h"
#include "tunnel/DirectControllerDialer.h"
#include "tunnel/DirectTunnelSetup.h"

#include <memory>

namespace tolvan::tunnel {

// The controller session's view of a DirectControllerDialer.
class ControllerDirectTunnel final : public controller::ControllerTunnel {
public:
    explicit ControllerDirectTunnel(std::shared_ptr<DirectControllerDialer> dialer) : m_dialer(std::move(dialer)) {}
    // The dialer, and through it the peer connection it uses (DirectControllerDialer::peerConnection()).
    DirectControllerDialer &dialer() const { return *m_dialer; }

    QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop) override;
    QCoro::Task<> stop() override;
    bool isOpen() const override { return m_dialer->isOpen(); }
    bool sendMessage(const std::string &label, const QByteArray &data) override {
        return m_dialer->sendMessage(label, data);
    }
    // The host's screen arrives with the dialer's video track; none until that exists. The
    // factory's tunnels set it when their connection reports the peer's video.
    std::shared_ptr<room::RemoteVideoTrack> remoteDirectVideoTrack() const override { return m_remoteVideoTrack; }
    void setRemoteDirectVideoTrack(std::shared_ptr<room::RemoteVideoTrack> track) {
        m_remoteVideoTrack = std::move(track);
    }
    void setMessageHandler(MessageHandler handler) override { m_dialer->setMessageHandler(std::move(handler)); }

private:
    std::shared_ptr<DirectControllerDialer> m_dialer;
    std::shared_ptr<room::RemoteVideoTrack> m_remoteVideoTrack;
};

// Controller tunnels on a given environment, each with `preparePeer` (see DirectPeerLink::PreparePeer).
controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectControllerDialer::PreparePeer preparePeer = {});
// Reads the hosts' availability documents of the user's root on the environment's database, at
// most the signal store's write limit.
controller::DirectAvailabilityReader directAvailabilityReader(DirectPeerEnvironment environment);

// The application's controller side: its tunnels and the reader of its hosts' availability, on
// one database client of its own, made with the first use.
struct ControllerDirectRoute {
    controller::ControllerTunnelFactory makeTunnel;
    controller::DirectAvailabilityReader readAvailability;
};
ControllerDirectRoute controllerDirectRoute(DirectTunnelSetup setup,
                                            DirectControllerDialer::PreparePeer preparePeer = {});

}  // namespace tolvan::tunnel
