#pragma once
#include "tunnel/DirectPeerLink.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace tolvan::account {
class AccountUser;
}
namespace tolvan::capture {
class ScreenCapture;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::tunnel {

// What the application's tunnels are made from: the realtime database at `realtimeDatabaseURL`
// (signed in as `user`), webrtcbin peers with the one STUN server.
struct DirectTunnelSetup {
    QString realtimeDatabaseURL;
    std::shared_ptr<http::HttpClient> http;
    async::Clock &clock;
    account::AccountUser &user;
    std::string stunServerURL;
    QList<QSslCertificate> extraCaCertificates;
    // The host's screen for the direct screen track (the room track's capture); the host only.
    capture::ScreenCapture *screen = nullptr;
};

// The environments of one factory's tunnels, one a call, all on one database client: made with
// the first call and kept as long as the function and the tunnels made with its environments live.
std::function<DirectPeerEnvironment()> directPeerEnvironments(DirectTunnelSetup setup);

}  // namespace tolvan::tunnel
