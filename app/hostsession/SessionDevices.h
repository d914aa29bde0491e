#pragma once
#include "hostsession/ClipboardCoordinator.h"
#include "hostsession/InputInjector.h"
#include "hostsession/RemoteSessionLog.h"
#include "hostsession/SpaceCoordinator.h"

#include <memory>

namespace tolvan::hostsession {

// The devices that a session uses on this computer, made by the composition root and owned by the
// session handling for its whole life.
struct SessionDevices {
    std::unique_ptr<InputInjector> inputInjector;
    std::unique_ptr<ClipboardCoordinator> clipboardCoordinator;
    std::unique_ptr<SpaceCoordinator> spaceCoordinator;
    std::unique_ptr<RemoteSessionLog> remoteSessionLog;
};

}  // namespace tolvan::hostsession
