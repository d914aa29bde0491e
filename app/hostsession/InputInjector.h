#pragma once
#include "core/RemoteInputEvent.h"

#include <cstdint>
#include <optional>

namespace tolvan::hostsession {

// Posts a controller's input as system input events. Main thread only.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Posts one admitted event on the active display (none when no display is shared). Never
    // fails: what cannot be posted is dropped.
    virtual void inject(const protocol::RemoteInputEvent &event, std::optional<std::uint32_t> activeDisplayID) = 0;
    // Lets go of every key and pointer button that remote input holds down, and of the modifier
    // keys, so that nothing stays pressed. Never fails.
    virtual void releaseAll() = 0;
};

}  // namespace tolvan::hostsession
