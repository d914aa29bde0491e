#pragma once
#include "async/OneShot.h"
#include "capture/CaptureStream.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace tolvan::capture {

// The capture of one XRandR monitor on a thread of its own, over its own X connection: XDamage
// says when the screen changed, XShm copies the monitor's pixels, XFixes gives the cursor to
// draw onto them, and libyuv turns them into I420. Frames reach the main thread as queued
// calls; at most two are on their way at once, and while both are, grabs wait (the damage
// meanwhile accumulates, so the next grab still shows everything). A capture-thread handler
// takes them at once instead. Made by X11ScreenCapture.
class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(QString displayName, std::uint32_t displayId, CaptureOptions options, CaptureHandlers handlers);
    ~X11CaptureStream() override;

    // Waits until the capture runs; throws ScreenCaptureError when it could not start.
    QCoro::Task<> started(std::stop_token stop);
    QCoro::Task<> stop() override;

private:
    class Session;
    void run();
    void wakeThread();
    void post(std::function<void()> call);
    void onFrame(video::I420Frame frame);

    const QString m_displayName;
    const std::uint32_t m_displayId;
    const CaptureOptions m_options;
    const CaptureHandlers m_handlers;
    QObject m_receiver;  // main-thread context of the queued calls; they die with it
    int m_wakeFd = -1;   // eventfd: a stop request, or a frame taken by the main thread
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_inFlight{0};
    bool m_stopping = false;  // main thread: no handler runs once set
    async::OneShot<bool> m_setUp;
    async::OneShot<bool> m_ended;
    std::thread m_thread;
};

}  // namespace tolvan::capture
