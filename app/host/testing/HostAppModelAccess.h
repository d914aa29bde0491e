#pragma once
#include "host/HostAppModel.h"

namespace tolvan::host::testing {

// A test's way to the model's context, which only the model's parts reach otherwise: to set up
// state or a collaborator a test cannot reach through the model's operations.
struct HostAppModelAccess {
    static HostAppContext &context(HostAppModel &model) { return model.context(); }
};

}  // namespace tolvan::host::testing
