#pragma once
#include "core/Uuid.h"
#include "defaults/Defaults.h"

namespace tolvan::controller {

// The user-defaults key of the controller's id on the direct route.
inline constexpr char kDirectControllerIDKey[] = "tolvan-remote-direct-controller-id";

// The id that names this controller to hosts over the direct route: the UUID stored under
// kDirectControllerIDKey, or a new random one, stored there in lower case, when none is or the
// stored text is not a UUID. It never changes afterwards. Main thread.
protocol::Uuid directControllerID(defaults::Defaults &defaults);

}  // namespace tolvan::controller
