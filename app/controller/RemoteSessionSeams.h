#pragma once
#include "controller/ConnectionAttempt.h"
#include "controller/ConnectionLoop.h"
#include "controller/HostDirectory.h"
#include "controller/InboundMessages.h"
#include "controller/SessionContext.h"
#include "controller/SessionMedia.h"
#include "controller/SessionMessenger.h"

#include <functional>
#include <memory>

namespace tolvan::controller {

// The parts of the session that RemoteSessionModel makes through factories: the media side, the
// connection attempt and the host directory. The model calls each factory once, while it is
// being made, in this order, with the parts that exist by then; every reference handed over
// lives as long as the model.
struct RemoteSessionSeams {
    std::function<std::unique_ptr<SessionMedia>(SessionContext &, SessionMessenger &)> media;
    // InboundMessages gives the message handler of the controller tunnels the attempt opens.
    std::function<std::unique_ptr<ConnectionAttempt>(SessionContext &, SessionMessenger &, SessionMedia &,
                                                     InboundMessages &)>
        attempt;
    std::function<std::unique_ptr<HostDirectory>(SessionContext &, ConnectionLoop &)> directory;

    // The parts the application runs with: ScreenMedia, HostConnectionAttempt, AccountHostDirectory.
    static RemoteSessionSeams standard();
};

}  // namespace tolvan::controller
