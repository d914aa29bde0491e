#include "controller/ScreenFrameObserver.h"

namespace tolvan::controller {

ScreenFrameObserver::ScreenFrameObserver(const async::Clock &clock, OnFrame onFrame)
    : m_clock(clock), m_onFrame(std::move(onFrame)) {}

void ScreenFrameObserver::renderFrame(const video::I420Frame &frame) {
    if (frame.width() <= 0 || frame.height() <= 0) return;
    const auto now = m_clock.uptime();
    std::uint64_t report = 0;
    {
        const std::lock_guard lock(m_mutex);
        ++m_frameNumber;  // wraps around, as an unsigned count does
        m_lastPicture = now;
        if (now - m_lastReport < kReportInterval) return;
        m_lastReport = now;
        report = m_frameNumber;
    }
    m_onFrame(report);
}

std::optional<std::chrono::nanoseconds> ScreenFrameObserver::lastPictureAt() const {
    const std::lock_guard lock(m_mutex);
    return m_lastPicture;
}

}  // namespace tolvan::controller
