#include "WindowStampReader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace tolvan::bench {

using namespace std::chrono_literals;

namespace {

// A window the reader asks about may be gone or unmapped for a moment: that picture is skipped.
int ignoreXError(Display *, XErrorEvent *) {
    return 0;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

WindowStampReader::WindowStampReader(const QString &display, unsigned long window, QRectF picture, int remoteWidth,
                                     StampRecorder &recorder)
    : m_window(window), m_picture(picture), m_remoteWidth(remoteWidth), m_recorder(recorder) {
    m_display = XOpenDisplay(display.toUtf8().constData());
    if (!m_display) throw std::runtime_error("the stamp reader's display connection did not open");
    XSetErrorHandler(ignoreXError);
    m_thread = std::thread([this] { run(); });
}

WindowStampReader::~WindowStampReader() {
    m_stop = true;
    m_thread.join();
    XCloseDisplay(m_display);
}

void WindowStampReader::run() {
    const double scale = m_picture.width() / m_remoteWidth;
    const int left = static_cast<int>(m_picture.x()), top = static_cast<int>(m_picture.y());
    const int width = static_cast<int>(std::ceil(kStampWidth * scale)) + 2;
    const int height = static_cast<int>(std::ceil(kStampHeight * scale)) + 2;
    const double cpu0 = threadCpuSeconds();
    while (!m_stop) {
        XImage *image = XGetImage(m_display, m_window, left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image) {
            m_recorder.shown(readStamp([&](int x, int y) {
                const int px = std::clamp(static_cast<int>(x * scale), 0, width - 1);
                const int py = std::clamp(static_cast<int>(y * scale), 0, height - 1);
                return ((XGetPixel(image, px, py) >> 8) & 0xff) > 128;  // green
            }));
            XDestroyImage(image);
        }
        std::this_thread::sleep_for(250us);
    }
    m_cpuSeconds = threadCpuSeconds() - cpu0;
}

}  // namespace tolvan::bench
