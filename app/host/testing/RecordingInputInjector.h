#pragma once
#include "host/InputInjector.h"

namespace tolvan::host {

// Counts how often everything was let go.
class RecordingInputInjector final : public InputInjector {
public:
    int releases = 0;
    void releaseAll() override { ++releases; }
};

}  // namespace tolvan::host
