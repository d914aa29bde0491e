#pragma once
#include "host/PermissionCoordinator.h"
#include "host/PowerStateCoordinator.h"
#include "host/RouterPortMapping.h"

#include <memory>

namespace tolvan::host {

// The collaborators that the host model owns: made by the composition root, handed over once and
// kept exactly as long as the model. The session's devices are the session handling's.
struct HostCollaborators {
    std::unique_ptr<PermissionCoordinator> permissionCoordinator;  // the model's own instance
    std::unique_ptr<RouterPortMapping> natPortMapping;
    std::unique_ptr<PowerStateCoordinator> powerStateCoordinator;
};

}  // namespace tolvan::host
