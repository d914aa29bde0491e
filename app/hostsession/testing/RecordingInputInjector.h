#pragma once
#include "hostsession/InputInjector.h"

#include <vector>

namespace tolvan::hostsession {

// Records the injected events with their display, and counts how often everything was let go.
class RecordingInputInjector final : public InputInjector {
public:
    struct Injected {
        protocol::RemoteInputEvent event;
        std::optional<std::uint32_t> activeDisplayID;
    };
    std::vector<Injected> injected;
    int releases = 0;
    void inject(const protocol::RemoteInputEvent &event, std::optional<std::uint32_t> activeDisplayID) override {
        injected.push_back({event, activeDisplayID});
    }
    void releaseAll() override { ++releases; }
};

}  // namespace tolvan::hostsession
