#pragma once
#include "controller/DirectPeerProxyEndpoints.h"
#include "core/Uuid.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tolvan::room {
class RemoteVideoTrack;
}

namespace tolvan::controller {

// What the controller's session uses of a controller-role direct peer tunnel: one WebRTC peer
// session to one host, made for one connection attempt, with a multiplexer for labelled
// messages and the host's screen as a received video track. Main thread only.
class ControllerTunnel {
public:
    // Called on the main thread once for each labelled message the host sends.
    using MessageHandler = std::function<void(const std::string &label, const QByteArray &data)>;

    virtual ~ControllerTunnel() = default;

    // Opens the tunnel; its local proxy endpoints once the data channel is open. Throws the
    // tunnel's error, or async::Cancelled. After a failure the caller stops the tunnel.
    virtual QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop) = 0;
    // Ends everything and removes the signalling document; never throws.
    virtual QCoro::Task<> stop() = 0;
    // The data channel is open; false again once the peer connection failed or closed.
    virtual bool isOpen() const = 0;
    // Queues a labelled message on the multiplexer; false when the tunnel has no multiplexer or the
    // message is longer than the tunnel carries. There is no delivery result.
    virtual bool sendMessage(const std::string &label, const QByteArray &data) = 0;
    // The host's screen as received; none until the host sends it.
    virtual std::shared_ptr<room::RemoteVideoTrack> remoteDirectVideoTrack() const = 0;
    virtual void setMessageHandler(MessageHandler handler) = 0;
};

// Makes the controller-role tunnel of the signed-in user to one host.
using ControllerTunnelFactory = std::function<std::shared_ptr<ControllerTunnel>(
    const std::string &userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID)>;

}  // namespace tolvan::controller
