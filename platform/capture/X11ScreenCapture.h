#pragma once
#include "capture/ScreenCapture.h"

#include <QString>

#include <memory>

namespace tolvan::capture {

class X11Connection;

// The displays of an X server (its XRandR monitors) and their capture. Each capture runs on
// a thread and connection of its own; the display list uses one connection of the main
// thread, made again when the server was lost.
class X11ScreenCapture final : public ScreenCapture {
public:
    // `displayName` as for XOpenDisplay (":1"); the composition root passes the session's.
    explicit X11ScreenCapture(QString displayName);
    ~X11ScreenCapture() override;

    std::vector<DisplayInfo> displays() override;
    QCoro::Task<std::unique_ptr<CaptureStream>> start(std::uint32_t displayId, CaptureOptions options,
                                                      CaptureHandlers handlers, std::stop_token stop) override;

private:
    const QString m_displayName;
    std::unique_ptr<X11Connection> m_connection;
};

}  // namespace tolvan::capture
