#include "tunnel/HostDirectTunnel.h"

#include "tunnel/DirectPeerTunnelError.h"

namespace tolvan::tunnel {

void HostDirectScreen::preparePeer(webrtc::PeerConnection &peer) {
    m_peer = &peer;
    m_track = DirectScreenCapturer::addScreenTrack(peer);
}

QCoro::Task<> HostDirectScreen::start(std::stop_token stop, webrtc::PeerConnection &peer, std::uint32_t displayID) {
    const auto self = shared_from_this();
    co_await this->stop();
    if (&peer != m_peer || !m_track) throw DirectPeerTunnelError(DirectPeerTunnelError::Case::peerUnavailable);
    // A capture tells of its end only while it is the current one.
    const auto generation = ++m_generation;
    auto capturer =
        std::make_shared<DirectScreenCapturer>(m_track, m_screen, m_clock, [weak = weak_from_this(), generation] {
            const auto screen = weak.lock();
            if (screen && screen->m_generation == generation && screen->m_stopHandler) screen->m_stopHandler();
        });
    m_capturer = capturer;
    try {
        co_await capturer->start(std::move(stop), displayID);
    } catch (...) {
        if (m_capturer == capturer) m_capturer.reset();
        throw;
    }
}

QCoro::Task<> HostDirectScreen::stop() {
    const auto self = shared_from_this();
    ++m_generation;
    if (const auto capturer = std::exchange(m_capturer, nullptr)) co_await capturer->stop();
}

QCoro::Task<> HostDirectTunnel::startHostListening(std::stop_token stop) {
    const auto listener = m_listener;
    co_await listener->startHostListening(std::move(stop));
}

QCoro::Task<> HostDirectTunnel::startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) {
    const auto listener = m_listener;
    co_await listener->startDirectScreenShare(std::move(stop), displayID);
}

QCoro::Task<> HostDirectTunnel::stopDirectScreenShare() {
    const auto listener = m_listener;
    co_await listener->stopDirectScreenShare();
}

QCoro::Task<> HostDirectTunnel::stop() {
    const auto listener = m_listener;
    co_await listener->stop();
}

host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, HostDirectHooks hooks,
                                          capture::ScreenCapture *screen) {
    return [environment = std::move(environment), hooks = std::move(hooks), screen](
               const std::string &userID, const protocol::Uuid &hostDeviceID) {
        auto listener = DirectHostListener::make(environment, userID, hostDeviceID);
        if (!screen) {
            listener->setPreparePeer(hooks.preparePeer);
            if (hooks.startScreenShare) listener->setScreenShare(hooks.startScreenShare, hooks.stopScreenShare);
            return std::make_shared<HostDirectTunnel>(std::move(listener));
        }
        // The hooks hold the screen, not the listener, so that nothing holds the listener in a cycle.
        auto direct = std::make_shared<HostDirectScreen>(*screen, environment.clock);
        listener->setPreparePeer([direct, prepare = hooks.preparePeer](webrtc::PeerConnection &peer) {
            if (prepare) prepare(peer);
            direct->preparePeer(peer);
        });
        listener->setScreenShare(
            [direct](std::stop_token stop, webrtc::PeerConnection &peer, std::uint32_t displayID) {
                return direct->start(std::move(stop), peer, displayID);
            },
            [direct] { return direct->stop(); });
        return std::make_shared<HostDirectTunnel>(std::move(listener), std::move(direct));
    };
}

host::HostTunnelFactory hostTunnelFactory(DirectTunnelSetup setup, HostDirectHooks hooks) {
    auto *const screen = setup.screen;
    auto environments = directPeerEnvironments(std::move(setup));
    return [environments = std::move(environments), hooks = std::move(hooks), screen](
               const std::string &userID, const protocol::Uuid &hostDeviceID) {
        return hostTunnelFactory(environments(), hooks, screen)(userID, hostDeviceID);
    };
}

}  // namespace tolvan::tunnel
