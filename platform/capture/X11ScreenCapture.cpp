/*
 * Lists displays over one connection that is opened on first use and kept for later listings, and
 * starts streams that get only the display name, not that connection. A listing replaces a
 * connection found broken, since the broken flag is never cleared.
 */
#include "capture/X11ScreenCapture.h"

#include "capture/ScreenCaptureError.h"
#include "capture/X11CaptureStream.h"
#include "capture/X11Connection.h"
#include "capture/X11Monitors.h"

#include <X11/Xlib.h>

namespace tolvan::capture {

X11ScreenCapture::X11ScreenCapture(QString displayName) : m_displayName(std::move(displayName)) {}

X11ScreenCapture::~X11ScreenCapture() = default;

std::vector<DisplayInfo> X11ScreenCapture::displays() {
    if (m_connection && m_connection->broken()) m_connection.reset();
    if (!m_connection) m_connection = X11Connection::open(m_displayName);
    if (!m_connection) throw ScreenCaptureError(ScreenCaptureError::Case::serverUnavailable);
    auto list = listX11Monitors(m_connection->display());
    // A loss during the listing raises no error by itself and could pass for an empty or partial
    // list, so it is checked before returning; after the reset, the next call connects anew.
    if (m_connection->broken()) {
        m_connection.reset();
        throw ScreenCaptureError(ScreenCaptureError::Case::serverUnavailable);
    }
    return list;
}

QCoro::Task<std::unique_ptr<CaptureStream>> X11ScreenCapture::start(std::uint32_t displayId, CaptureOptions options,
                                                                    CaptureHandlers handlers, std::stop_token stop) {
    auto stream = std::make_unique<X11CaptureStream>(m_displayName, displayId, options, std::move(handlers));
    co_await stream->started(stop);  // on failure or Cancelled, the stream's destructor ends its thread
    co_return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace tolvan::capture
