#include "tunnel/DirectTunnelSetup.h"

#include "account/AccountUser.h"
#include "http/HttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "webrtc/GstPeerConnectionFactory.h"

namespace tolvan::tunnel {
namespace {

// The database client of one factory, made on first use.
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

std::function<DirectPeerEnvironment()> directPeerEnvironments(DirectTunnelSetup setup) {
    auto shared = std::make_shared<SharedDatabase>(SharedDatabase{std::move(setup), nullptr});
    return [shared] { return environmentOf(shared); };
}

}  // namespace tolvan::tunnel
