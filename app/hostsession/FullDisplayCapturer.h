#pragma once
#include "async/Clock.h"
#include "capture/CaptureSlot.h"
#include "capture/ScreenCapture.h"
#include "room/LocalVideoTrack.h"
#include "room/Room.h"
#include "video/I420Frame.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace tolvan::hostsession {

// Captures one whole display into a local video track of the room, which the host publishes as
// the controller's view of the screen. start() hands the track out only once it has had a first
// frame; while the screen stays still, the last frame is sent again every second. A capturer is
// started once; the host makes a new one for each publication.
//
// Main thread only. Frames go from the capture's thread straight into the track's buffer
// capturer, never through the main loop; the keep-alive runs on the clock's timers (the capture
// slot's). Both pass
// through one small hand-off under a lock, so a frame and a re-send never overlap and a re-send
// never goes out after a newer frame.
class FullDisplayCapturer {
public:
    // `screen`, `room` and `clock` must outlive the capturer.
    FullDisplayCapturer(capture::ScreenCapture &screen, room::Room &room, async::Clock &clock);
    ~FullDisplayCapturer();
    FullDisplayCapturer(const FullDisplayCapturer &) = delete;
    FullDisplayCapturer &operator=(const FullDisplayCapturer &) = delete;

    // Starts capturing the display and returns the track it feeds. Throws FullDisplayCaptureError,
    // the screen's ScreenCaptureError, or Cancelled; a failure after the capture began stops it.
    QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> start(std::stop_token stop, std::uint32_t displayID);
    // Stops the capture and forgets every frame. Never throws; fine at any time, also twice.
    QCoro::Task<> stop();

private:
    class HandOff;

    void onStoppedOnItsOwn();
    void release();

    capture::ScreenCapture &m_screen;
    room::Room &m_room;
    async::Clock &m_clock;
    capture::CaptureSlot m_capture;                  // with the keep-alive
    std::shared_ptr<room::LocalVideoTrack> m_track;  // keeps the buffer capturer alive
    std::shared_ptr<HandOff> m_handOff;              // shared with the capture's thread
};

}  // namespace tolvan::hostsession
