#include "tunnel/DirectTunnelRoutes.h"

#include "account/AccountUser.h"
#include "http/HttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "tunnel/DirectAvailabilityDocument.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "webrtc/GstPeerConnectionFactory.h"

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
    const auto tunnel = m_tunnel;
    co_await tunnel->startHostListening(std::move(stop));
}

QCoro::Task<> HostDirectTunnel::startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) {
    const auto tunnel = m_tunnel;
    co_await tunnel->startDirectScreenShare(std::move(stop), displayID);
}

QCoro::Task<> HostDirectTunnel::stopDirectScreenShare() {
    const auto tunnel = m_tunnel;
    co_await tunnel->stopDirectScreenShare();
}

QCoro::Task<> HostDirectTunnel::stop() {
    const auto tunnel = m_tunnel;
    co_await tunnel->stop();
}

QCoro::Task<DirectPeerProxyEndpoints> ControllerDirectTunnel::connect(std::stop_token stop) {
    const auto tunnel = m_tunnel;
    co_return co_await tunnel->connect(std::move(stop));
}

QCoro::Task<> ControllerDirectTunnel::stop() {
    const auto tunnel = m_tunnel;
    co_await tunnel->stop();
}

host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, DirectTunnelHooks hooks,
                                          capture::ScreenCapture *screen) {
    return [environment = std::move(environment), hooks = std::move(hooks), screen](
               const std::string &userID, const protocol::Uuid &hostDeviceID) {
        auto tunnel = DirectPeerTunnel::makeHost(environment, userID, hostDeviceID);
        if (!screen) {
            tunnel->setPreparePeer(hooks.preparePeer);
            if (hooks.startScreenShare) tunnel->setScreenShare(hooks.startScreenShare, hooks.stopScreenShare);
            return std::make_shared<HostDirectTunnel>(std::move(tunnel));
        }
        // The hooks hold the screen, not the tunnel, so that nothing holds the tunnel in a cycle.
        auto direct = std::make_shared<HostDirectScreen>(*screen, environment.clock);
        tunnel->setPreparePeer([direct, prepare = hooks.preparePeer](webrtc::PeerConnection &peer) {
            if (prepare) prepare(peer);
            direct->preparePeer(peer);
        });
        tunnel->setScreenShare(
            [direct](std::stop_token stop, webrtc::PeerConnection &peer, std::uint32_t displayID) {
                return direct->start(std::move(stop), peer, displayID);
            },
            [direct] { return direct->stop(); });
        return std::make_shared<HostDirectTunnel>(std::move(tunnel), std::move(direct));
    };
}

controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectTunnelHooks hooks) {
    return [environment = std::move(environment), hooks = std::move(hooks)](
               const std::string &userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID) {
        auto tunnel = DirectPeerTunnel::makeController(environment, userID, hostDeviceID, controllerDeviceID);
        tunnel->setPreparePeer(hooks.preparePeer);
        auto adapter = std::make_shared<ControllerDirectTunnel>(tunnel);
        tunnel->setVideoTrackHandler([weak = std::weak_ptr(adapter)](std::shared_ptr<room::RemoteVideoTrack> track) {
            if (const auto alive = weak.lock()) alive->setRemoteDirectVideoTrack(std::move(track));
        });
        return adapter;
    };
}

namespace {

QCoro::Task<std::optional<controller::DirectAvailability>> readAvailability(std::stop_token stop,
                                                                             DirectPeerEnvironment environment,
                                                                             std::string userID) {
    std::optional<std::vector<DirectSignalDocument>> documents;
    try {
        DirectSignalStore store(environment.database, environment.clock, userID);
        documents = co_await store.readDocuments(stop);
    } catch (const DirectPeerTunnelError &) {
        // A user id that names no place of the tree: nothing to read.
    }
    if (!documents) co_return std::nullopt;
    co_return DirectAvailabilityDocument::listening(*documents, environment.clock.wallTime());
}

}  // namespace

controller::DirectAvailabilityReader directAvailabilityReader(DirectPeerEnvironment environment) {
    return [environment = std::move(environment)](std::stop_token stop, std::string userID) {
        return readAvailability(std::move(stop), environment, std::move(userID));
    };
}

namespace {

// The database client of one factory, made on first use and kept as long as the factory and its
// tunnels live.
struct SharedDatabase {
    DirectTunnelSetup setup;
    std::unique_ptr<realtimedb::RestRealtimeDatabase> database;

    realtimedb::RealtimeDatabase &get() {
        if (!database) {
            auto *user = &setup.user;
            database = std::make_unique<realtimedb::RestRealtimeDatabase>(
                setup.realtimeDatabaseURL, *setup.http, setup.clock,
                [user](std::stop_token stop, bool) -> QCoro::Task<QString> {
                    co_return QString::fromStdString(co_await user->idToken(std::move(stop)));
                },
                setup.extraCaCertificates);
        }
        return *database;
    }
};

DirectPeerEnvironment environmentOf(const std::shared_ptr<SharedDatabase> &shared) {
    auto *user = &shared->setup.user;
    return DirectPeerEnvironment{
        .database = shared->get(),
        .clock = shared->setup.clock,
        .signedInUserID = [user] { return user->currentUserID(); },
        .makeFactory = [] { return std::make_unique<webrtc::GstPeerConnectionFactory>(); },
        .stunServerURL = shared->setup.stunServerURL,
        .multiplexer = DirectTunnelMultiplexer::defaultOptions(),
        .localPorts = std::nullopt,
        .owner = shared,
    };
}

}  // namespace

host::HostTunnelFactory hostTunnelFactory(DirectTunnelSetup setup, DirectTunnelHooks hooks) {
    auto shared = std::make_shared<SharedDatabase>(SharedDatabase{std::move(setup), nullptr});
    return [shared, hooks = std::move(hooks)](const std::string &userID, const protocol::Uuid &hostDeviceID) {
        return hostTunnelFactory(environmentOf(shared), hooks, shared->setup.screen)(userID, hostDeviceID);
    };
}

ControllerDirectRoute controllerDirectRoute(DirectTunnelSetup setup, DirectTunnelHooks hooks) {
    auto shared = std::make_shared<SharedDatabase>(SharedDatabase{std::move(setup), nullptr});
    return {
        .makeTunnel =
            [shared, hooks = std::move(hooks)](const std::string &userID, protocol::Uuid hostDeviceID,
                                               protocol::Uuid controllerDeviceID) {
                return controllerTunnelFactory(environmentOf(shared), hooks)(userID, hostDeviceID, controllerDeviceID);
            },
        .readAvailability =
            [shared](std::stop_token stop, std::string userID) {
                return readAvailability(std::move(stop), environmentOf(shared), std::move(userID));
            },
    };
}

}  // namespace tolvan::tunnel
