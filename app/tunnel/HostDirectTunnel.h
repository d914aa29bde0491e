#pragma once
#include "host/HostTunnel.h"
#include "tunnel/DirectHostListener.h"
#include "tunnel/DirectScreenCapturer.h"
#include "tunnel/DirectTunnelSetup.h"

#include <memory>

namespace tolvan::tunnel {

// The direct screen of one host tunnel: its peer preparation adds the screen track to each new
// connection, and each screen share runs a DirectScreenCapturer of the display into it.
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

// The host runtime's view of a DirectHostListener.
class HostDirectTunnel final : public host::HostTunnel {
public:
    explicit HostDirectTunnel(std::shared_ptr<DirectHostListener> listener,
                              std::shared_ptr<HostDirectScreen> screen = {})
        : m_listener(std::move(listener)), m_screen(std::move(screen)) {}
    // The listener, and through it the peer connection it uses (DirectHostListener::peerConnection()).
    DirectHostListener &listener() const { return *m_listener; }

    void setMessageHandler(MessageHandler handler) override { m_listener->setMessageHandler(std::move(handler)); }
    void setConnectionPreparationHandler(ConnectionPreparation handler) override {
        m_listener->setConnectionPreparationHandler(std::move(handler));
    }
    void setScreenStopHandler(ScreenStopHandler handler) override {
        if (m_screen) m_screen->setStopHandler(std::move(handler));
    }
    QCoro::Task<> startHostListening(std::stop_token stop) override;
    bool hasPeerConnection() const override { return m_listener->peerConnection() != nullptr; }
    bool isOpen() const override { return m_listener->isOpen(); }
    bool sendMessage(const std::string &label, const QByteArray &data) override {
        return m_listener->sendMessage(label, data);
    }
    void setHostSessionBusy(bool busy) override { m_listener->setHostSessionBusy(busy); }
    void setPublicRoute(bool answered) override { m_listener->setPublicRoute(answered); }
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) override;
    QCoro::Task<> stopDirectScreenShare() override;
    void dropPeerConnection() override { m_listener->dropConnection(); }
    QCoro::Task<> stop() override;

private:
    std::shared_ptr<DirectHostListener> m_listener;
    std::shared_ptr<HostDirectScreen> m_screen;
};

// Optional additions to every host tunnel a factory makes (see DirectHostListener's hooks).
struct HostDirectHooks {
    DirectHostListener::PreparePeer preparePeer;
    DirectHostListener::StartScreenShare startScreenShare;
    DirectHostListener::StopScreenShare stopScreenShare;
};

// Host tunnels on a given environment. With a `screen`, each tunnel sends the display of its
// screen shares from it (a HostDirectScreen in place of the hooks' own screen share; the hooks'
// peer preparation runs first).
host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, HostDirectHooks hooks = {},
                                          capture::ScreenCapture *screen = nullptr);
// The application's host tunnels, with the setup's screen. The factory holds a database client
// of its own, made with the first tunnel, which a tunnel shares with its busy-request links (one
// stream each).
host::HostTunnelFactory hostTunnelFactory(DirectTunnelSetup setup, HostDirectHooks hooks = {});

}  // namespace tolvan::tunnel
