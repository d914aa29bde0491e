#pragma once
#include "video/I420Frame.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace tolvan::capture {

struct CaptureOptions {
    // Frames follow the screen's changes at once, but at this distance from the change that the
    // previous frame was taken for (so on average no more often).
    std::chrono::nanoseconds minimumInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
    bool showsCursor = true;
};

// What a running capture calls. `frame` and `stoppedOnItsOwn` run on the main thread and never
// after stop() began.
struct CaptureHandlers {
    // A new picture of the display, stamped with the time of its grab (system uptime).
    std::function<void(video::I420Frame)> frame;
    std::function<void()> stoppedOnItsOwn;  // the display or the screen went away; nothing follows
    // When set, takes every picture in place of `frame`, on the capture's own thread the moment it
    // is grabbed, so that a thread-safe consumer (an encoder) gets it without a turn of the main
    // loop. It must not block for long; it is not called once stop() has returned.
    std::function<void(const video::I420Frame &)> frameOnCaptureThread;
};

// One display being captured. The first frame comes as soon as the capture runs; after that a
// frame comes only when the display's content or the cursor on it changed.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;  // stops the capture if stop() was not awaited
    // Ends the capture; returns once it has ended. Safe to call more than once.
    virtual QCoro::Task<> stop() = 0;
};

}  // namespace tolvan::capture
