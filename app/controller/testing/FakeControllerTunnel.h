#pragma once
#include "controller/ControllerTunnel.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::controller {

// A controller tunnel for the model's tests: open or closed as the test says, with or without a
// multiplexer, recording what it carried and when it was stopped.
class FakeControllerTunnel final : public ControllerTunnel {
public:
    bool open = true;
    bool hasMultiplexer = true;
    std::vector<std::pair<std::string, QByteArray>> sent;
    int stops = 0;
    std::function<void()> onStop;  // runs inside stop(), for tests of ordering
    std::shared_ptr<room::RemoteVideoTrack> videoTrack;
    MessageHandler handler;
    // What connect() gives, or the error it throws.
    std::string controlPlaneEndpoint = "http://127.0.0.1:58080";
    std::string liveKitEndpoint = "ws://127.0.0.1:57880";
    std::exception_ptr connectFailure;
    int connects = 0;

    QCoro::Task<DirectPeerProxyEndpoints> connect(std::stop_token stop) override;
    QCoro::Task<> stop() override;
    bool isOpen() const override { return open; }
    bool sendMessage(const std::string &label, const QByteArray &data) override;
    std::shared_ptr<room::RemoteVideoTrack> remoteDirectVideoTrack() const override { return videoTrack; }
    void setMessageHandler(MessageHandler h) override { handler = std::move(h); }

    // Messages of one label, in order.
    std::vector<QByteArray> sentOn(const std::string &label) const;
};

}  // namespace tolvan::controller
