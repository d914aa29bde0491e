#pragma once
#include "capture/ScreenCapture.h"
#include "capture/ScreenCaptureError.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvan::capture {

// ScreenCapture double: displays as set, streams that run until stopped, and frames that the
// test delivers itself (on the main thread, as the real capture does).
class FakeScreenCapture final : public ScreenCapture {
public:
    FakeScreenCapture();
    ~FakeScreenCapture() override;

    std::vector<DisplayInfo> displays() override;
    QCoro::Task<std::unique_ptr<CaptureStream>> start(std::uint32_t displayId, CaptureOptions options,
                                                      CaptureHandlers handlers, std::stop_token stop) override;

    void setDisplays(std::vector<DisplayInfo> displays) { m_displays = std::move(displays); }
    // The next displays() or start() throws this case.
    void failNextListing(ScreenCaptureError::Case c) { m_failListing = c; }
    void failNextStart(ScreenCaptureError::Case c) { m_failStart = c; }

    // Hands `frame` to the running stream of the display on the calling thread, to its
    // capture-thread handler when it has one; false when none runs.
    bool deliver(std::uint32_t displayId, const video::I420Frame &frame);
    // As the real capture does from its own thread: the capture-thread handler is called on a
    // thread of its own (joined before this returns), `frame` later as a queued call on the main
    // thread. False when no stream of the display runs.
    bool deliverFromCaptureThread(std::uint32_t displayId, const video::I420Frame &frame);
    // The running stream of the display stops on its own (the display went away).
    bool endOnItsOwn(std::uint32_t displayId);

    bool isRunning(std::uint32_t displayId) const;
    int startedCount() const { return m_started; }
    int stoppedCount() const;  // streams that were stopped by their owner
    std::optional<CaptureOptions> lastOptions() const { return m_lastOptions; }

    struct StreamState;

private:
    std::vector<DisplayInfo> m_displays;
    std::optional<ScreenCaptureError::Case> m_failListing, m_failStart;
    std::vector<std::shared_ptr<StreamState>> m_streams;
    std::optional<CaptureOptions> m_lastOptions;
    int m_started = 0;
};

}  // namespace tolvan::capture
