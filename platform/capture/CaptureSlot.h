#pragma once
#include "async/Clock.h"
#include "capture/ScreenCapture.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tolvan::capture {

// The one capture of an owner that starts it once and may stop it at any time, also while the
// start is still under way: a capture that comes up after a stop() is stopped again at once and
// its start ends with async::Cancelled, so nothing runs that its owner no longer wants. A start
// that fails leaves nothing running.
//
// With a keep-alive, the slot calls `resend` every `interval` while its capture runs, so that
// the owner sends its last picture again while the screen stays still; stop(), forget() and a
// capture that stopped on its own end it. Main thread only; `resend` runs on the clock's timers.
class CaptureSlot {
public:
    CaptureSlot() = default;
    // `clock` must outlive the slot.
    CaptureSlot(async::Clock &clock, std::chrono::nanoseconds interval, std::function<void()> resend);
    ~CaptureSlot();
    CaptureSlot(const CaptureSlot &) = delete;
    CaptureSlot &operator=(const CaptureSlot &) = delete;

    // Starts capturing the display; returns once the capture runs. Throws what the screen's start
    // throws, or async::Cancelled when stop() came meanwhile.
    QCoro::Task<> start(ScreenCapture &screen, std::uint32_t displayId, CaptureOptions options,
                        CaptureHandlers handlers, std::stop_token stop);
    // Stops the running capture, if any, and makes a start under way end cancelled. Never throws;
    // fine at any time, also twice.
    QCoro::Task<> stop();
    // The capture stopped on its own: drops its stream.
    void forget();
    bool isRunning() const { return m_stream != nullptr; }

private:
    struct Keepalive {
        async::Clock &clock;
        std::chrono::nanoseconds interval;
        std::function<void()> resend;
        std::optional<async::Clock::TimerId> timer;
    };
    void armKeepalive();
    void cancelKeepalive();

    std::unique_ptr<CaptureStream> m_stream;
    std::uint64_t m_stops = 0;  // counts stop() calls, so that a start can tell one happened
    std::optional<Keepalive> m_keepalive;
};

}  // namespace tolvan::capture
