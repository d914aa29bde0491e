#pragma once
#include "host/HostAppModel.h"

namespace tolvan::host::testing {

// A test's way to the model's context, which only the model's parts reach otherwise: to set up
// state or a collaborator a test cannot reach through the model's operations; and to the host
// operations, to make a session part on its own.
struct HostAppModelAccess {
    static HostAppContext &context(HostAppModel &model) { return model.context(); }
    static HostOperations &operations(HostAppModel &model) { return model; }
};

}  // namespace tolvan::host::testing
