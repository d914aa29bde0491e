#pragma once
#include "permissions/PermissionProbe.h"

namespace tolvan::permissions {

// Probes that answer what the test sets; counts them.
class FakePermissionProbe final : public PermissionProbe {
public:
    bool screen = true;
    bool events = true;
    int probes = 0;

    Findings probe() override {
        ++probes;
        return {screen, events};
    }
};

}  // namespace tolvan::permissions
