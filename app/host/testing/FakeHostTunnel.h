/*
 * Stands in for a host tunnel in tests, with plain public fields as its whole state. A test sets
 * the connection flags and failures beforehand, and the overrides answer from them. Handlers given
 * by the host are kept so that a test can invoke them itself and play the peer's side. Nothing
 * here opens a connection: the flags become true only when a test sets them.
 */
#pragma once
#include "host/HostTunnel.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::host {

// A host tunnel that records what the host runtime did with it, in order.
class FakeHostTunnel final : public HostTunnel {
public:
    FakeHostTunnel(std::string userID, protocol::Uuid hostDeviceID)
        : userID(std::move(userID)), hostDeviceID(hostDeviceID) {}

    const std::string userID;
    const protocol::Uuid hostDeviceID;
    bool peerConnected = false;
    bool open = false;
    bool hasMultiplexer = true;
    bool hostSessionBusy = false;
    std::optional<bool> publicRoute;  // as the host last told it
    // While unset, listening succeeds; once set, every start throws it again after being logged.
    // The screen share failure works the same way.
    std::optional<std::exception_ptr> listeningFailure;
    std::optional<std::exception_ptr> screenShareFailure;
    // "listen", "stop", "startDirectScreenShare:<display>", "stopDirectScreenShare", "send:<label>",
    // "drop"
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, QByteArray>> sentMessages;
    MessageHandler messageHandler;
    ConnectionPreparation connectionPreparation;
    ScreenStopHandler screenStopHandler;

    int stops() const;

    void setMessageHandler(MessageHandler handler) override { messageHandler = std::move(handler); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) override {
        connectionPreparation = std::move(handler);
    }
    void setScreenStopHandler(ScreenStopHandler handler) override { screenStopHandler = std::move(handler); }
    QCoro::Task<> startHostListening(std::stop_token stop) override;
    bool hasPeerConnection() const override { return peerConnected; }
    bool isOpen() const override { return open; }
    bool sendMessage(const std::string &label, const QByteArray &data) override;
    void setHostSessionBusy(bool busy) override {
        hostSessionBusy = busy;
        // Logged as well as stored, so a test can check when the flag changed relative to the
        // stops and sends around it.
        calls.push_back(busy ? "busy" : "not busy");
    }
    // Keeps only the latest answer and adds nothing to the call log.
    void setPublicRoute(bool answered) override { publicRoute = answered; }
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) override;
    QCoro::Task<> stopDirectScreenShare() override;
    void dropPeerConnection() override {
        // Clears the same flags as a stop but under its own entry, so stops() does not count it.
        calls.push_back("drop");
        peerConnected = false;
        open = false;
    }
    QCoro::Task<> stop() override;
};

}  // namespace tolvan::host
