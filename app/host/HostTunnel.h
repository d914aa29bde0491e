#pragma once
#include "core/Uuid.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tolvan::host {

// The host-role direct peer tunnel as the host runtime uses it: controllers reach the host
// through it when no public route exists. Main thread only.
class HostTunnel {
public:
    // Called for each labelled message that arrives over the tunnel.
    using MessageHandler = std::function<void(const std::string &label, const QByteArray &data)>;
    // Awaited before the tunnel answers an offer that is not a busy request; a failure refuses it.
    using ConnectionPreparation = std::function<QCoro::Task<>(std::stop_token)>;
    // Called on the main thread when the direct screen's capture stopped on its own.
    using ScreenStopHandler = std::function<void()>;

    virtual ~HostTunnel() = default;

    virtual void setMessageHandler(MessageHandler handler) = 0;
    virtual void setConnectionPreparationHandler(ConnectionPreparation handler) = 0;
    // Told when a direct screen share ends without stopDirectScreenShare(), so that the session
    // is repaired; a tunnel without a screen of its own tells nothing.
    virtual void setScreenStopHandler(ScreenStopHandler handler) { (void)handler; }
    // Starts accepting offers addressed to this host. Throws DirectPeerTunnelError (signedOut when
    // the signed-in user is no longer the tunnel's) or async::Cancelled.
    virtual QCoro::Task<> startHostListening(std::stop_token stop) = 0;

    // A controller is connected or connecting.
    virtual bool hasPeerConnection() const = 0;
    // The data channel is open.
    virtual bool isOpen() const = 0;
    // Queues one labelled message on the data channel; false when the tunnel has no multiplexer or
    // the message is longer than the tunnel carries.
    virtual bool sendMessage(const std::string &label, const QByteArray &data) = 0;
    // Set while the host has a session in progress, so that other controllers are told it is busy.
    virtual void setHostSessionBusy(bool busy) = 0;
    // Whether the host's public route answered in its last pass, which the host's availability
    // tells controllers, so that they leave a route that does not answer alone.
    virtual void setPublicRoute(bool answered) = 0;
    // Sends the display as the tunnel's screen track to the connected controller, in place of an
    // earlier one. Throws when no controller's offer was answered or the capture cannot start.
    virtual QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) = 0;
    // Stops the direct screen track. Never fails.
    virtual QCoro::Task<> stopDirectScreenShare() = 0;
    // Gives the current connection up as lost, as after its failure: the tunnel resets and
    // listens again. For a connection whose controller no longer receives anything while the
    // connection itself has not noticed. Never fails.
    virtual void dropPeerConnection() = 0;
    // Closes the connection, removes the signalling and forgets the session. Never fails.
    virtual QCoro::Task<> stop() = 0;
};

// Makes a host-role tunnel for the signed-in user and this host; it does not listen yet.
using HostTunnelFactory =
    std::function<std::shared_ptr<HostTunnel>(const std::string &userID, const protocol::Uuid &hostDeviceID)>;

}  // namespace tolvan::host
