#pragma once
#include "capture/ScreenCapture.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <stop_token>

namespace tolvan::capture {

// The one capture of an owner that starts it once and may stop it at any time, also while the
// start is still under way: a capture that comes up after a stop() is stopped again at once and
// its start ends with async::Cancelled, so nothing runs that its owner no longer wants.
// Main thread only.
class CaptureSlot {
public:
    // Starts capturing the display; returns once the capture runs. Throws what the screen's start
    // throws, or async::Cancelled when stop() came meanwhile.
    QCoro::Task<> start(ScreenCapture &screen, std::uint32_t displayId, CaptureOptions options,
                        CaptureHandlers handlers, std::stop_token stop);
    // Stops the running capture, if any, and makes a start under way end cancelled. Never throws;
    // fine at any time, also twice.
    QCoro::Task<> stop();
    // The capture stopped on its own: drops its stream.
    void forget() { m_stream.reset(); }
    bool isRunning() const { return m_stream != nullptr; }

private:
    std::unique_ptr<CaptureStream> m_stream;
    std::uint64_t m_stops = 0;  // counts stop() calls, so that a start can tell one happened
};

}  // namespace tolvan::capture
