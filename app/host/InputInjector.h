#pragma once

namespace tolvan::host {

// Posts a controller's input as system input events. Main thread only.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Lets go of every key and pointer button that remote input holds down, and of the modifier
    // keys, so that nothing stays pressed. Never fails.
    virtual void releaseAll() = 0;
};

}  // namespace tolvan::host
