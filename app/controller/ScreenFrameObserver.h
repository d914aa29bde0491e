#pragma once
#include "async/Clock.h"
#include "room/VideoRenderer.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tolvan::controller {

// Counts the decoded pictures of a remote screen track, as a renderer of the track, and reports
// the running count at once for the first picture and then at most once a second of uptime
// while pictures keep coming. Pictures without a size are not counted. Serves the screen of
// the media room and the screen of the direct tunnel alike.
//
// renderFrame runs on the track's render thread; so does `onFrame`, called outside the lock,
// which should only hand the count on to the main thread.
class ScreenFrameObserver final : public room::VideoRenderer {
public:
    using OnFrame = std::function<void(std::uint64_t frameCount)>;

    static constexpr std::chrono::seconds kReportInterval{1};

    // `clock` (read for its uptime, from the render thread) must outlive the observer.
    ScreenFrameObserver(const async::Clock &clock, OnFrame onFrame);

    void renderFrame(const video::I420Frame &frame) override;
    // The uptime of the last counted picture, which the reports' pace does not show; none before
    // the first. Any thread.
    std::optional<std::chrono::nanoseconds> lastPictureAt() const;

private:
    const async::Clock &m_clock;
    const OnFrame m_onFrame;
    mutable std::mutex m_mutex;  // guards the three below
    std::uint64_t m_frameNumber = 0;
    std::chrono::nanoseconds m_lastReport{0};
    std::optional<std::chrono::nanoseconds> m_lastPicture;
};

}  // namespace tolvan::controller
