#pragma once
// Reads the stamp of ScreenStamp.h off a window as it is on an X display, as fast as one X
// connection of its own answers (XGetImage on a thread), and hands each reading to a recorder.
#include "ScreenBenchFigures.h"

#include <QRectF>
#include <QString>

#include <atomic>
#include <thread>

typedef struct _XDisplay Display;

namespace tolvan::bench {

class WindowStampReader {
public:
    // `picture` is where in the window the remote screen, `remoteWidth` pixels wide, is drawn.
    WindowStampReader(const QString &display, unsigned long window, QRectF picture, int remoteWidth,
                      StampRecorder &recorder);
    ~WindowStampReader();
    WindowStampReader(const WindowStampReader &) = delete;
    WindowStampReader &operator=(const WindowStampReader &) = delete;

    // The reading thread's own CPU time so far, to leave out of its process's figure.
    double cpuSeconds() const { return m_cpuSeconds.load(); }

private:
    void run();

    Display *m_display = nullptr;
    unsigned long m_window;
    QRectF m_picture;
    int m_remoteWidth;
    StampRecorder &m_recorder;
    std::atomic<bool> m_stop = false;
    std::atomic<double> m_cpuSeconds = 0;
    std::thread m_thread;
};

}  // namespace tolvan::bench
