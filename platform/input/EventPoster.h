#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::input {

// A point on one display, as fractions of its width and height; (0, 0) is its top left corner.
struct DisplayPoint {
    std::uint32_t displayID = 0;
    double x = 0;
    double y = 0;
    friend bool operator==(const DisplayPoint &, const DisplayPoint &) = default;
};

// The kinds of pointer event. A move with a button held is that button's drag.
enum class MouseEventType {
    moved,
    leftDragged,
    rightDragged,
    otherDragged,
    leftDown,
    leftUp,
    rightDown,
    rightUp,
    otherDown,
    otherUp,
};

// The modifier flags of a key event, as bits.
using KeyFlags = std::uint32_t;
namespace KeyFlag {
inline constexpr KeyFlags alphaShift = 1u << 0;  // Caps Lock
inline constexpr KeyFlags shift = 1u << 1;
inline constexpr KeyFlags control = 1u << 2;
inline constexpr KeyFlags alternate = 1u << 3;  // Option
inline constexpr KeyFlags command = 1u << 4;
}  // namespace KeyFlag

// Posts input events into the desktop session as if local devices made them. Each call returns
// at once. Clicks, keys and text are posted in call order; text takes a while, and a pointer move
// or a scroll given after it may be posted while it is typed, but never before a click or key
// given earlier. Pointer moves that wait their turn may be merged into the last. Main thread only.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Whether the desktop accepts posted events now. Cheap; never blocks.
    virtual bool canPost() const = 0;
    // A pointer event at `at`, or where the pointer is when there is none. `clickState` is the
    // click count of a press. A point on a display that is not online posts nothing.
    virtual void postMouse(MouseEventType type, std::optional<DisplayPoint> at, int clickState) = 0;
    // Scrolls by whole pixels wherever the pointer is: wheel 1 is vertical (positive: up),
    // wheel 2 horizontal (positive: left).
    virtual void postScroll(std::int32_t wheel1, std::int32_t wheel2) = 0;
    // One key of the keyboard by its virtual key code (an ANSI Mac keyboard's, which names a
    // physical position), with exactly the modifiers of `flags`; `autorepeat` marks an
    // automatic repeat of a held key. A key code without a key here posts nothing.
    virtual void postKey(std::uint16_t keyCode, bool down, KeyFlags flags, bool autorepeat) = 0;
    // Types `utf8` as characters, whatever the keyboard layout, with no modifiers.
    virtual void postText(const std::string &utf8) = 0;
    // Drops the text of postText() that is not typed yet, of the text being typed too; what was
    // typed stays. Events of the other kinds are posted as before.
    virtual void cancelText() = 0;
};

}  // namespace tolvan::input
