#include "hostsession/FullDisplayCapturer.h"

#include "async/Cancelled.h"
#include "hostsession/FullDisplayCaptureError.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

namespace tolvan::hostsession {

using namespace std::chrono_literals;

namespace {

constexpr auto kKeepaliveInterval = 1s;
constexpr auto kFirstFramePoll = 100ms;
constexpr int kFirstFramePolls = 100;
constexpr auto kMinimumFrameInterval = std::chrono::nanoseconds(1s) / 30;
constexpr room::VideoCaptureOptions kTrackOptions{1920, 1080, 15};

std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

// Where the capture's thread and the main thread's keep-alive meet the buffer capturer. The
// first frame after attach() also posts a notice of its own to the main thread, which wakes its
// loop and marks the frame as received there: the start's poll reads that mark, so it never
// depends on a loop that nothing else would wake.
class FullDisplayCapturer::HandOff : public std::enable_shared_from_this<HandOff> {
public:
    explicit HandOff(async::Clock &clock) : m_clock(clock) {}

    void attach(room::BufferCapturer *target) { retarget(target); }
    // Once this returns, the buffer capturer is no longer called and no notice still on its way
    // counts.
    void detach() { retarget(nullptr); }
    // Main thread: whether the first frame's notice has arrived.
    bool receivedFrame() {
        const std::lock_guard lock(m_mutex);
        return m_noticed;
    }
    // The capture's thread (the double's: the calling one).
    void take(const video::I420Frame &frame) {
        if (frame.isNull()) return;
        const std::lock_guard lock(m_mutex);
        if (!m_target) return;
        m_last = frame;
        m_lastAt = m_clock.uptime();
        m_target->capture(frame, nanoseconds(m_lastAt));
        if (m_taken) return;
        m_taken = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = weak_from_this(), generation = m_generation] {
                if (const auto handOff = self.lock()) handOff->notice(generation);
            },
            Qt::QueuedConnection);
    }
    // The last frame again, stamped now, once it is `interval` old; its capture time stays.
    void resendIfStill(std::chrono::nanoseconds interval) {
        const std::lock_guard lock(m_mutex);
        if (!m_target || m_last.isNull()) return;
        const auto now = m_clock.uptime();
        if (now - m_lastAt >= interval) m_target->capture(m_last, nanoseconds(now));
    }

private:
    // Frames go to `target` from now on (to none without one), with no last frame to send again
    // and the first frame's notice still to come.
    void retarget(room::BufferCapturer *target) {
        const std::lock_guard lock(m_mutex);
        m_target = target;
        m_last = {};
        m_taken = false;
        ++m_generation;
        m_noticed = false;
    }
    void notice(std::uint64_t generation) {
        const std::lock_guard lock(m_mutex);
        if (generation == m_generation) m_noticed = true;
    }

    async::Clock &m_clock;  // its uptime() only, which any thread may read
    std::mutex m_mutex;
    room::BufferCapturer *m_target = nullptr;
    video::I420Frame m_last;
    std::chrono::nanoseconds m_lastAt{0};  // uptime of m_last
    bool m_taken = false;            // a frame went to the target since attach()
    std::uint64_t m_generation = 0;  // counts attach() and detach(), so a late notice is ignored
    bool m_noticed = false;          // the first frame's notice arrived on the main thread
};

FullDisplayCapturer::FullDisplayCapturer(capture::ScreenCapture &screen, room::Room &room, async::Clock &clock)
    : m_screen(screen),
      m_room(room),
      m_clock(clock),
      // A re-send leaves the capture time alone: a still screen goes out again on every tick.
      m_capture(clock, kKeepaliveInterval, [this] { m_handOff->resendIfStill(kKeepaliveInterval); }),
      m_handOff(std::make_shared<HandOff>(clock)) {}

FullDisplayCapturer::~FullDisplayCapturer() {
    m_handOff->detach();  // before the track goes; the stream's thread ends with the stream
}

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
    capture::CaptureHandlers handlers;
    handlers.stoppedOnItsOwn = [this] { onStoppedOnItsOwn(); };
    handlers.frameOnCaptureThread = [handOff = m_handOff](const video::I420Frame &frame) { handOff->take(frame); };

    // Frames may come as soon as the capture runs, so the track is in place before it starts.
    m_track = track;
    m_handOff->attach(track->capturer());
    try {
        co_await m_capture.start(m_screen, displayID, options, std::move(handlers), stop);
    } catch (...) {
        release();  // the slot left nothing running
        throw;
    }

    // The flag is read before the first wait and after each of the first 99; once the hundredth
    // wait has passed without a frame, the start has failed.
    std::exception_ptr failure;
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
        if (m_handOff->receivedFrame()) co_return track;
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
    m_handOff->detach();
    co_await m_capture.stop();
    m_track.reset();
}

void FullDisplayCapturer::release() {
    m_handOff->detach();
    m_track.reset();
}

void FullDisplayCapturer::onStoppedOnItsOwn() {
    // The track stays published and simply receives nothing more; the host is not told.
    m_handOff->detach();
}

}  // namespace tolvan::hostsession
