#include "tunnel/ControllerDirectTunnel.h"

#include "async/Clock.h"
#include "tunnel/DirectAvailabilityDocument.h"
#include "tunnel/DirectPeerTunnelError.h"

namespace tolvan::tunnel {

QCoro::Task<DirectPeerProxyEndpoints> ControllerDirectTunnel::connect(std::stop_token stop) {
    const auto dialer = m_dialer;
    co_return co_await dialer->connect(std::move(stop));
}

QCoro::Task<> ControllerDirectTunnel::stop() {
    const auto dialer = m_dialer;
    co_await dialer->stop();
}

controller::ControllerTunnelFactory controllerTunnelFactory(DirectPeerEnvironment environment,
                                                            DirectControllerDialer::PreparePeer preparePeer) {
    return [environment = std::move(environment), preparePeer = std::move(preparePeer)](
               const std::string &userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID) {
        auto dialer = DirectControllerDialer::make(environment, userID, hostDeviceID, controllerDeviceID);
        dialer->setPreparePeer(preparePeer);
        auto adapter = std::make_shared<ControllerDirectTunnel>(dialer);
        dialer->setVideoTrackHandler([weak = std::weak_ptr(adapter)](std::shared_ptr<room::RemoteVideoTrack> track) {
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

ControllerDirectRoute controllerDirectRoute(DirectTunnelSetup setup, DirectControllerDialer::PreparePeer preparePeer) {
    const auto environments = directPeerEnvironments(std::move(setup));
    return {
        .makeTunnel =
            [environments, preparePeer = std::move(preparePeer)](
                const std::string &userID, protocol::Uuid hostDeviceID, protocol::Uuid controllerDeviceID) {
                return controllerTunnelFactory(environments(), preparePeer)(userID, hostDeviceID, controllerDeviceID);
            },
        .readAvailability =
            [environments](std::stop_token stop, std::string userID) {
                return readAvailability(std::move(stop), environments(), std::move(userID));
            },
    };
}

}  // namespace tolvan::tunnel
