#pragma once
// Reads the stamp of ScreenStamp.h off a window as it is on an X display, as fast as one X
// connection of its own answers (XGetImage on a thread), and hands each new picture of the stamp
// to a recorder: its time, or none when that picture of it cannot be read.
//
// The stamp may be drawn at any scale: the reader finds it near the place it is told (to within
// a few of the window's pixels and a percent or two of its scale, as a place measured from the
// window's pixels is) on the first pictures of it that read whole, and reads each of its blocks
// from points inside the block, all of which must be clearly light or dark. A picture of the
// stamp counts once, however often it is read: a read whose pixels equal the last read's is
// passed over.
#include "ScreenBenchFigures.h"

#include <QRectF>
#include <QString>

#include <atomic>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace tolvan::bench {

class WindowStampReader {
public:
    // `picture` is where in the window the remote screen, `remoteWidth` pixels wide, is drawn.
    // Throws std::runtime_error when the display does not open, or when the stamp's blocks
    // would be too small in the window to read.
    WindowStampReader(const QString &display, unsigned long window, QRectF picture, int remoteWidth,
                      StampRecorder &recorder);
    ~WindowStampReader();
    WindowStampReader(const WindowStampReader &) = delete;
    WindowStampReader &operator=(const WindowStampReader &) = delete;

    // The reading thread's own CPU time so far, to leave out of its process's figure.
    double cpuSeconds() const { return m_cpuSeconds.load(); }
    // Whether the stamp has been found in the window.
    bool found() const { return m_found.load(); }
    // Where it was found: "at x,y, scale s" in the window's pixels, or why not yet.
    std::string placement() const;

private:
    struct Placement {
        double left = 0, top = 0, scale = 1;  // the remote screen's top-left in the window, window px per remote px
    };
    void run();

    Display *m_display = nullptr;
    unsigned long m_window;
    Placement m_guess;
    StampRecorder &m_recorder;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_found = false;
    std::atomic<double> m_cpuSeconds = 0;
    Placement m_placement;  // written by the thread before m_found is set
    std::thread m_thread;
};

}  // namespace tolvan::bench
