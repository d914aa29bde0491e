#include "capture/CaptureSlot.h"

#include "async/Cancelled.h"

namespace tolvan::capture {

CaptureSlot::CaptureSlot(async::Clock &clock, std::chrono::nanoseconds interval, std::function<void()> resend)
    : m_keepalive(Keepalive{clock, interval, std::move(resend), std::nullopt}) {}

CaptureSlot::~CaptureSlot() {
    cancelKeepalive();
}

QCoro::Task<> CaptureSlot::start(ScreenCapture &screen, std::uint32_t displayId, CaptureOptions options,
                                 CaptureHandlers handlers, std::stop_token stop) {
    // A capture that ended on its own has nothing to keep alive.
    handlers.stoppedOnItsOwn = [this, stopped = std::move(handlers.stoppedOnItsOwn)] {
        cancelKeepalive();
        if (stopped) stopped();
    };
    const auto stopsBefore = m_stops;
    auto stream = co_await screen.start(displayId, options, std::move(handlers), stop);
    if (m_stops != stopsBefore) {
        // stop() came while the capture was starting: this capture is no longer wanted.
        co_await stream->stop();
        throw async::Cancelled();
    }
    m_stream = std::move(stream);
    armKeepalive();
}

QCoro::Task<> CaptureSlot::stop() {
    ++m_stops;
    cancelKeepalive();
    auto stream = std::move(m_stream);
    if (stream) co_await stream->stop();
}

void CaptureSlot::forget() {
    cancelKeepalive();
    m_stream.reset();
}

void CaptureSlot::armKeepalive() {
    if (!m_keepalive) return;
    cancelKeepalive();
    m_keepalive->timer = m_keepalive->clock.startTimer(m_keepalive->interval, [this] {
        m_keepalive->timer.reset();
        m_keepalive->resend();
        armKeepalive();
    });
}

void CaptureSlot::cancelKeepalive() {
    if (!m_keepalive || !m_keepalive->timer) return;
    m_keepalive->clock.cancelTimer(*m_keepalive->timer);
    m_keepalive->timer.reset();
}

}  // namespace tolvan::capture
