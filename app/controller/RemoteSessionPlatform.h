#pragma once
#include "account/AccountUser.h"
#include "account/EndpointRegistry.h"
#include "async/Clock.h"
#include "computername/ComputerName.h"
#include "controller/ControllerTunnel.h"
#include "controller/DirectAvailability.h"
#include "controller/Pasteboard.h"
#include "controlplane/ControlPlaneClient.h"
#include "defaults/Defaults.h"
#include "http/HttpClient.h"
#include "keychain/Keychain.h"

#include <functional>
#include <memory>
#include <string>

namespace tolvan::room {
class Room;
}

namespace tolvan::controller {

// Makes a room of the media room client, not yet joined and without a delegate.
using RoomFactory = std::function<std::shared_ptr<room::Room>()>;
// Writes one line to the process's standard output.
using LineWriter = std::function<void(const std::string &line)>;
void writeStandardOutputLine(const std::string &line);

// What the controller's session needs of the platform and the account layer. The references
// must outlive the model.
struct RemoteSessionPlatform {
    async::Clock &clock;
    std::shared_ptr<http::HttpClient> http;  // the process's shared client
    account::AccountUser &user;              // the signed-in user and its ID token
    // The signed-in user's ID token for the control planes of the account's own hosts
    // ("X-Account-Token"); never handed to a paired host's control plane.
    protocol::AccountTokenProvider accountToken;
    keychain::Keychain &keychain;            // the installation credentials
    defaults::Defaults &defaults;
    account::EndpointRegistry::Places accountPlaces;
    RoomFactory makeRoom;
    ControllerTunnelFactory makeTunnel;
    Pasteboard &pasteboard;
    computername::ComputerName &computerName;  // named in enrolments and the controller profile
    LineWriter standardOutput = writeStandardOutputLine;
    // Which of the account's hosts listen for direct peers; none given: not known, and every
    // host of the account is offered for the tunnel.
    DirectAvailabilityReader readDirectAvailability = {};
};

}  // namespace tolvan::controller
