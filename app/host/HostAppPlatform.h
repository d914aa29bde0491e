#pragma once
#include "account/AccountUser.h"
#include "account/EndpointRegistry.h"
#include "core/Url.h"
#include "host/HostRoom.h"
#include "host/HostTunnel.h"

#include <QString>

#include <memory>

namespace tolvan::async {
class Clock;
}
namespace tolvan::computername {
class ComputerName;
}
namespace tolvan::defaults {
class Defaults;
}
namespace tolvan::hostservices {
class HostServiceControl;
}
namespace tolvan::http {
class HttpClient;
}
namespace tolvan::keychain {
class Keychain;
}

namespace tolvan::host {

// What the host runtime uses of the platform and the other subsystems, shared with the rest of
// the application. The references must outlive the model.
struct HostAppPlatform {
    async::Clock &clock;
    std::shared_ptr<http::HttpClient> http;  // the process's shared client
    account::AccountUser &user;              // the signed-in user and its ID token
    keychain::Keychain &keychain;            // the installation credentials
    defaults::Defaults &defaults;
    hostservices::HostServiceControl &hostServices;  // the agent supervisor
    computername::ComputerName &computerName;
    account::EndpointRegistry::Places accountPlaces;
    // The host's own control plane, which the agent runs on loopback.
    protocol::Url localControlPlaneURL = *protocol::Url::parse("http://127.0.0.1:8080");
    RoomFactory makeRoom;  // the media room of each session
    HostTunnelFactory makeTunnel;
};

}  // namespace tolvan::host
