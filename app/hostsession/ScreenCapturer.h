#pragma once
#include "capture/DisplayInfo.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace tolvan::room {
class LocalVideoTrack;
class Room;
}  // namespace tolvan::room

namespace tolvan::hostsession {

// The capturer of the published screen: one whole display into a video track of the room. A
// capturer is started once; each publication gets a new one. Main thread only.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // Starts capturing the display and yields the track once it has its first frame. Throws the
    // capture's error (a failure stops the capture) or async::Cancelled.
    virtual QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> start(std::stop_token stop,
                                                                      std::uint32_t displayID) = 0;
    // Stops the capture and forgets its frames. Never fails.
    virtual QCoro::Task<> stop() = 0;
};

// Makes a capturer that feeds tracks of `room`, which must outlive it.
using ScreenCapturerFactory = std::function<std::unique_ptr<ScreenCapturer>(room::Room &room)>;

// The displays that can be captured now, in the order the screen lists them. Throws the
// screen's error when it cannot be reached.
using DisplayLister = std::function<std::vector<capture::DisplayInfo>()>;

}  // namespace tolvan::hostsession
