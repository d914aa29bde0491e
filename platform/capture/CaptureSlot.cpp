#include "capture/CaptureSlot.h"

#include "async/Cancelled.h"

namespace tolvan::capture {

QCoro::Task<> CaptureSlot::start(ScreenCapture &screen, std::uint32_t displayId, CaptureOptions options,
                                 CaptureHandlers handlers, std::stop_token stop) {
    const auto stopsBefore = m_stops;
    auto stream = co_await screen.start(displayId, options, std::move(handlers), stop);
    if (m_stops != stopsBefore) {
        // stop() came while the capture was starting: this capture is no longer wanted.
        co_await stream->stop();
        throw async::Cancelled();
    }
    m_stream = std::move(stream);
}

QCoro::Task<> CaptureSlot::stop() {
    ++m_stops;
    auto stream = std::move(m_stream);
    if (stream) co_await stream->stop();
}

}  // namespace tolvan::capture
