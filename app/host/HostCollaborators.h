#pragma once
#include "host/ClipboardCoordinator.h"
#include "host/InputInjector.h"
#include "host/PermissionCoordinator.h"
#include "host/PowerStateCoordinator.h"
#include "host/RemoteSessionLog.h"
#include "host/RouterPortMapping.h"
#include "host/SpaceCoordinator.h"

#include <memory>

namespace tolvan::host {

// The collaborators that the host model owns: made by the composition root, handed over once and
// kept exactly as long as the model.
struct HostCollaborators {
    std::unique_ptr<RemoteSessionLog> remoteSessionLog;
    std::unique_ptr<PermissionCoordinator> permissionCoordinator;  // the model's own instance
    std::unique_ptr<RouterPortMapping> natPortMapping;
    std::unique_ptr<InputInjector> inputInjector;
    std::unique_ptr<ClipboardCoordinator> clipboardCoordinator;
    std::unique_ptr<SpaceCoordinator> spaceCoordinator;
    std::unique_ptr<PowerStateCoordinator> powerStateCoordinator;
};

}  // namespace tolvan::host
