#pragma once
#include "input/EventPoster.h"

#include <QString>

#include <memory>

namespace tolvan::input {

// Posts through the X server's XTest extension, on a thread and connection of its own, so that
// no X request ever waits on the main thread; calls queue the events and return. Keys go by
// physical position (the evdev keycodes), the flags become the real modifier state around a
// key press, pixel scrolling adds up into clicks of wheel buttons 4 to 7, and text is typed
// one character at a time through spare keycodes mapped to each character's keysym, letting the
// pointer moves and scrolls queued behind it go between two characters. A lost connection is
// made again, at most once a second, when events are next offered.
class XTestEventPoster final : public EventPoster {
public:
    // `displayName` as for XOpenDisplay (":1"); the composition root passes the session's.
    explicit XTestEventPoster(QString displayName);
    ~XTestEventPoster() override;  // posts what is queued, then ends the thread
    XTestEventPoster(const XTestEventPoster &) = delete;
    XTestEventPoster &operator=(const XTestEventPoster &) = delete;

    // True until the server is found not to accept XTest (or cannot be reached).
    bool canPost() const override;
    void postMouse(MouseEventType type, std::optional<DisplayPoint> at, int clickState) override;
    void postScroll(std::int32_t wheel1, std::int32_t wheel2) override;
    void postKey(std::uint16_t keyCode, bool down, KeyFlags flags, bool autorepeat) override;
    void postText(const std::string &utf8) override;
    void cancelText() override;

    // Blocks until the server has handled every event queued before. For tests and benchmarks.
    void sync();

    // Wheel pixels per click of a wheel button: a notch of a line-based mouse wheel.
    static constexpr int pixelsPerWheelClick = 10;

private:
    class Worker;
    std::unique_ptr<Worker> m_worker;
};

}  // namespace tolvan::input
