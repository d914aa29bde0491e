#pragma once
#include <chrono>
#include <cstdint>

namespace tolvan::viewer {

// The viewer's input as the translation sees it, free of any toolkit. Positions are in the
// view's coordinates with y measured from the top; keys are the Mac virtual key codes of their
// physical positions.

struct ViewPoint {
    double x = 0;
    double y = 0;
};

// A key goes down. `autoRepeat`: the system repeats a held key.
struct KeyPress {
    std::uint16_t keyCode = 0;
    bool autoRepeat = false;
};
// A key comes up. `autoRepeat`: the release half of a repeat, not a real release.
struct KeyRelease {
    std::uint16_t keyCode = 0;
    bool autoRepeat = false;
};

enum class MouseButton { left, right, middle, back, forward, extra };

// `buttonHeld`: a button is held, so the motion is a drag.
struct PointerMotion {
    ViewPoint at;
    bool buttonHeld = false;
};
// `time`: when it happened, on any clock that all presses share.
struct ButtonPress {
    MouseButton button = MouseButton::left;
    ViewPoint at;
    std::chrono::milliseconds time{0};
};
struct ButtonRelease {
    MouseButton button = MouseButton::left;
    ViewPoint at;
};

// A scroll: `pixelDelta` when the device reports precise pixels (zero otherwise), `angleDelta`
// in eighths of a degree (120 per wheel notch). Positive y scrolls towards the top of the content.
struct Wheel {
    ViewPoint at;
    ViewPoint pixelDelta;
    ViewPoint angleDelta;
};

}  // namespace tolvan::viewer
