#include "tunnel/DirectTunnelRoutes.h"

#include "account/AccountUser.h"
#include "http/HttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "webrtc/GstPeerConnectionFactory.h"

namespace tolvan::tunnel {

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

host::HostTunnelFactory hostTunnelFactory(DirectPeerEnvironment environment, DirectTunnelHooks hooks) {
    return [environment = std::move(environment), hooks = std::move(hooks)](const std::string &userID,
                                                                            const protocol::Uuid &hostDeviceID) {
        auto tunnel = DirectPeerTunnel::makeHost(environment, userID, hostDeviceID);
        tunnel->setPreparePeer(hooks.preparePeer);
        if (hooks.startScreenShare) tunnel->setScreenShare(hooks.startScreenShare, hooks.stopScreenShare);
        return std::make_shared<HostDirectTunnel>(std::move(tunnel));
    };
}

controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectTunnelHooks hooks) {
    return [environment = std::move(environment), hooks = std::move(hooks)](
               const std::string &userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID) {
        auto tunnel = DirectPeerTunnel::makeController(environment, userID, hostDeviceID, controllerDeviceID);
        tunnel->setPreparePeer(hooks.preparePeer);
        return std::make_shared<ControllerDirectTunnel>(std::move(tunnel));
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
        return hostTunnelFactory(environmentOf(shared), hooks)(userID, hostDeviceID);
    };
}

controller::ControllerTunnelFactory controllerTunnelFactory(DirectTunnelSetup setup, DirectTunnelHooks hooks) {
    auto shared = std::make_shared<SharedDatabase>(SharedDatabase{std::move(setup), nullptr});
    return [shared, hooks = std::move(hooks)](const std::string &userID, protocol::Uuid hostDeviceID,
                                              protocol::Uuid controllerDeviceID) {
        return controllerTunnelFactory(environmentOf(shared), hooks)(userID, hostDeviceID, controllerDeviceID);
    };
}

}  // namespace tolvan::tunnel
