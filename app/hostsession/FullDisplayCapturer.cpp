#include "hostsession/FullDisplayCapturer.h"

#include "async/Cancelled.h"
#include "hostsession/FullDisplayCaptureError.h"

#include <algorithm>
#include <exception>
#include <string>

namespace tolvan::hostsession {

using namespace std::chrono_literals;

namespace {

constexpr auto kKeepaliveInterval = 1s;
constexpr auto kFirstFramePoll = 100ms;
constexpr int kFirstFramePolls = 100;
constexpr auto kMinimumFrameInterval = std::chrono::nanoseconds(1s) / 30;
constexpr room::VideoCaptureOptions kTrackOptions{1920, 1080, 15};

}  // namespace

FullDisplayCapturer::FullDisplayCapturer(capture::ScreenCapture &screen, room::Room &room, async::Clock &clock)
    : m_screen(screen), m_room(room), m_clock(clock) {}

FullDisplayCapturer::~FullDisplayCapturer() { cancelKeepalive(); }

QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> FullDisplayCapturer::start(std::stop_token stop,
                                                                               std::uint32_t displayID) {
    const auto displays = m_screen.displays();
    const auto display = std::find_if(displays.begin(), displays.end(),
                                      [&](const capture::DisplayInfo &d) { return d.id == displayID; });
    if (display == displays.end()) throw FullDisplayCaptureError(FullDisplayCaptureError::Case::displayUnavailable);

    auto track = m_room.createVideoTrack("screen-" + std::to_string(displayID), room::TrackSource::ScreenShare,
                                         kTrackOptions);
    if (!track || !track->capturer()) {
        throw FullDisplayCaptureError(FullDisplayCaptureError::Case::bufferCapturerUnavailable);
    }

    // The whole display at its own size, at most 30 frames a second, with the cursor.
    capture::CaptureOptions options;
    options.minimumInterval = kMinimumFrameInterval;
    options.showsCursor = true;
    capture::CaptureHandlers handlers{[this](video::I420Frame frame) { onFrame(frame); },
                                      [this] { onStoppedOnItsOwn(); }};

    // Frames may come as soon as the capture runs, so the track is in place before it starts.
    m_track = track;
    m_bufferCapturer = track->capturer();
    m_receivedFirstFrame = false;
    const auto stopsBefore = m_stops;
    std::exception_ptr failure;
    try {
        auto stream = co_await m_screen.start(displayID, options, std::move(handlers), stop);
        if (m_stops != stopsBefore) {
            // stop() came while the capture was starting: this capture is no longer wanted.
            co_await stream->stop();
            throw async::Cancelled();
        }
        m_stream = std::move(stream);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await this->stop();
        std::rethrow_exception(failure);
    }
    armKeepalive();

    // The flag is read before the first wait and after each of the first 99; once the hundredth
    // wait has passed without a frame, the start has failed.
    for (int waits = 0;; ++waits) {
        if (stop.stop_requested()) {
            failure = std::make_exception_ptr(async::Cancelled());
            break;
        }
        if (waits == kFirstFramePolls) {
            failure = std::make_exception_ptr(
                FullDisplayCaptureError(FullDisplayCaptureError::Case::firstFrameTimedOut));
            break;
        }
        if (m_receivedFirstFrame) co_return track;
        try {
            co_await m_clock.sleepFor(stop, kFirstFramePoll);
        } catch (const async::Cancelled &) {
            failure = std::current_exception();
            break;
        }
    }
    co_await this->stop();
    std::rethrow_exception(failure);
}

QCoro::Task<> FullDisplayCapturer::stop() {
    ++m_stops;
    cancelKeepalive();
    auto stream = std::move(m_stream);
    if (stream) co_await stream->stop();
    m_bufferCapturer = nullptr;
    m_track.reset();
    m_lastFrame = {};
    m_receivedFirstFrame = false;
}

void FullDisplayCapturer::onFrame(const video::I420Frame &frame) {
    if (!m_bufferCapturer || frame.isNull()) return;
    m_lastFrame = frame;
    m_lastCaptureAt = m_clock.uptime();
    m_bufferCapturer->capture(frame, uptimeNs());
    m_receivedFirstFrame = true;
}

void FullDisplayCapturer::onStoppedOnItsOwn() {
    // The track stays published and simply receives nothing more; the host is not told.
    cancelKeepalive();
    m_lastFrame = {};
    m_bufferCapturer = nullptr;
}

void FullDisplayCapturer::armKeepalive() {
    cancelKeepalive();
    m_keepalive = m_clock.startTimer(kKeepaliveInterval, [this] {
        m_keepalive.reset();
        keepaliveTick();
        armKeepalive();
    });
}

void FullDisplayCapturer::cancelKeepalive() {
    if (m_keepalive) m_clock.cancelTimer(*m_keepalive);
    m_keepalive.reset();
}

void FullDisplayCapturer::keepaliveTick() {
    // A re-send leaves the capture time alone: a still screen goes out again on every tick.
    if (m_lastFrame.isNull() || !m_bufferCapturer) return;
    if (m_clock.uptime() - m_lastCaptureAt >= kKeepaliveInterval) m_bufferCapturer->capture(m_lastFrame, uptimeNs());
}

std::int64_t FullDisplayCapturer::uptimeNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.uptime()).count();
}

}  // namespace tolvan::hostsession
