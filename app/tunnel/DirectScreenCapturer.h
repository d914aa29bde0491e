#pragma once
#include "async/Clock.h"
#include "capture/CaptureSlot.h"
#include "capture/ScreenCapture.h"
#include "video/VideoEncoder.h"
#include "webrtc/PeerConnection.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tolvan::room {
class VideoTrackEncoder;
}

namespace tolvan::tunnel {

// Captures one display into the direct tunnel's screen track: the screen's pictures go to the
// room track's encoder (the newest picture encoded on its own thread, H.264), and its access
// units to the peer connection's send-only track. The receiver's keyframe requests reach the
// encoder, which answers at once with the last picture. While the screen stays still, the last
// picture is sent again a second after the last one that went out, as on the room path, so that
// the controller's count of decoded frames tells a still screen from a stopped one: no gap between
// two pictures is longer than 1.25 s. When the capture stops on its own (the display went away),
// `stoppedOnItsOwn` says so, so that the host repairs the session.
//
// One capturer serves one screen share and is started once. Main thread only: the capture's
// pictures come as queued calls and the keep-alive runs on the clock's timers (the capture
// slot's).
class DirectScreenCapturer {
public:
    static constexpr const char *kTrackName = "tolvan-remote-direct-screen";
    static constexpr std::chrono::seconds kKeepaliveInterval{1};
    using StoppedOnItsOwn = std::function<void()>;

    // Adds the tunnel's send-only screen track to a new peer, before the host applies the
    // controller's offer (the host tunnel's peer preparation). None when the peer cannot make one.
    static std::shared_ptr<webrtc::VideoTrackSender> addScreenTrack(webrtc::PeerConnection &peer);

    // `screen` and `clock` must outlive the capturer. `stoppedOnItsOwn` runs on the main thread.
    DirectScreenCapturer(std::shared_ptr<webrtc::VideoTrackSender> videoSource, capture::ScreenCapture &screen,
                         async::Clock &clock, StoppedOnItsOwn stoppedOnItsOwn,
                         video::VideoEncoderSettings settings = {});
    ~DirectScreenCapturer();
    DirectScreenCapturer(const DirectScreenCapturer &) = delete;
    DirectScreenCapturer &operator=(const DirectScreenCapturer &) = delete;

    // Starts capturing the display; returns once the capture runs. Throws DirectPeerTunnelError
    // (displayUnavailable for a display the screen does not list), the screen's
    // ScreenCaptureError, video::VideoCodecError or async::Cancelled; after a failure nothing
    // runs.
    QCoro::Task<> start(std::stop_token stop, std::uint32_t displayID);
    // Stops the capture and forgets its pictures. Never throws; fine at any time, also twice.
    QCoro::Task<> stop();
    bool isCapturing() const { return m_capture.isRunning(); }

private:
    void onFrame(const video::I420Frame &frame);
    void onStoppedOnItsOwn();
    void release();
    void resendIfStill();
    std::int64_t uptimeNs() const;

    const std::shared_ptr<webrtc::VideoTrackSender> m_source;
    capture::ScreenCapture &m_screen;
    async::Clock &m_clock;
    const StoppedOnItsOwn m_stoppedOnItsOwn;
    const video::VideoEncoderSettings m_settings;
    std::shared_ptr<room::VideoTrackEncoder> m_encoder;
    video::I420Frame m_lastFrame;
    std::chrono::nanoseconds m_lastSentAt{0};  // of the last picture captured or sent again
    capture::CaptureSlot m_capture;  // with the keep-alive; last: its timer goes first
};

}  // namespace tolvan::tunnel
