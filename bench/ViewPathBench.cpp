// The whole path through the views on the two hosts that `make run` starts, driven as a person
// does (bench/two_host_run_bench.sh starts the run and opens the dashboard's popover, then runs
// this in the second host's network namespace, where its display answers). It prints
//   first picture   from the click on the second host's dashboard row (sent here, as xdotool
//                   does, with XTest) to the controller window showing the remote screen: the
//                   probe window's four quarters, found in the window's pixels (XGetImage)
//   input           clicks, key presses and pointer moves sent with XTest over the viewer, one
//                   at a time, until an X probe on the second host's display sees each
//   glass to glass  desktop_content drawing its stamped desktop on the second host's display,
//                   the stamp's age when its pixels are on the controller window
//   CPU             of the processes named with --cpu, with the session open on a still screen
//                   and on the moving one
// Where the remote screen is in the controller window is measured from the probe's quarters
// (their place on the second host's display is asked there), so the window may have any size.
//   view_path_bench --viewer-display :L --host-display :R --row X,Y --probe PROBE-WINDOW
//       [--cpu NAME=PID]... [--seconds N] [--events N]
#include "EndChild.h"
#include "ScreenBenchFigures.h"
#include "SessionFigures.h"
#include "WindowStampReader.h"
#include "capture/X11Monitors.h"
#include "input/testing/InputProbe.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRectF>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tolvan;
using namespace tolvan::bench;
using namespace std::chrono_literals;

// The probe window of the desktop tests: four 320 x 200 quarters.
constexpr int kQuarterWidth = 320, kQuarterHeight = 200;

double msSince(std::int64_t micros) {
    return static_cast<double>(monotonicMicros() - micros) / 1000.0;
}

// The viewable window named `name` below `window`, or 0.
Window findWindow(Display *display, Window window, const char *name) {
    XWindowAttributes attributes;
    if (window != DefaultRootWindow(display) && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
        char *title = nullptr;
        const bool match = XFetchName(display, window, &title) && title && std::strcmp(title, name) == 0;
        if (title) XFree(title);
        if (match) return window;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = count; i-- > 0 && !found;) found = findWindow(display, children[i], name);
    if (children) XFree(children);
    return found;
}

int ignoreXError(Display *, XErrorEvent *) {
    return 0;
}

// The probe's red quarter in a picture of the window: the largest red patch (a red button is
// smaller), with green right of it, yellow under it and blue diagonal; none when it is not shown.
std::optional<QRect> findProbe(XImage *image) {
    const int w = image->width, h = image->height;
    const auto rgb = [&](int x, int y) { return XGetPixel(image, x, y) & 0xffffff; };
    const auto near = [&](int x, int y, unsigned long colour) {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        const unsigned long p = rgb(x, y);
        for (int shift : {16, 8, 0}) {
            const int a = static_cast<int>((p >> shift) & 0xff), b = static_cast<int>((colour >> shift) & 0xff);
            if (std::abs(a - b) > 60) return false;
        }
        return true;
    };
    std::vector<char> seen(static_cast<std::size_t>(w) * h, 0);
    QRect best;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[static_cast<std::size_t>(y) * w + x] || !near(x, y, 0xff0000)) continue;
            int left = x, right = x, top = y, bottom = y;
            std::deque<std::pair<int, int>> queue{{x, y}};
            seen[static_cast<std::size_t>(y) * w + x] = 1;
            while (!queue.empty()) {
                const auto [px, py] = queue.front();
                queue.pop_front();
                left = std::min(left, px), right = std::max(right, px), top = std::min(top, py),
                bottom = std::max(bottom, py);
                for (const auto &[dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx, ny = py + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h || seen[static_cast<std::size_t>(ny) * w + nx]) continue;
                    if (!near(nx, ny, 0xff0000)) continue;
                    seen[static_cast<std::size_t>(ny) * w + nx] = 1;
                    queue.emplace_back(nx, ny);
                }
            }
            const QRect box(QPoint(left, top), QPoint(right, bottom));
            if (box.width() * box.height() > best.width() * best.height()) best = box;
        }
    }
    const int bw = best.width(), bh = best.height(), bx = best.x(), by = best.y();
    if (bw < 40 || bh < 25) return std::nullopt;
    if (!near(bx + bw * 3 / 2, by + bh / 2, 0x00ff00) || !near(bx + bw / 2, by + bh * 3 / 2, 0xffff00) ||
        !near(bx + bw * 3 / 2, by + bh * 3 / 2, 0x0000ff))
        return std::nullopt;
    return best;
}

// The probe's red quarter in the window as it is drawn now; none when it is not shown.
std::optional<QRect> probeInWindow(Display *display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const std::optional<QRect> red = findProbe(image);
    XDestroyImage(image);
    return red;
}

// A child in the second host's session whose standard output is read line by line.
class Helper {
public:
    Helper(const QString &program, QStringList arguments, const QString &display) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(5000)) throw std::runtime_error(program.toStdString() + " did not start");
    }
    ~Helper() { endChild(m_process); }
    bool waitForLine(const QByteArray &text, std::chrono::milliseconds limit) {
        return e2e::eventually(
                   [&] {
                       m_output += m_process.readAllStandardOutput();
                       return m_output.contains(text) || m_process.state() == QProcess::NotRunning;
                   },
                   limit) &&
               m_output.contains(text);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

struct Watched {
    QString name;
    pid_t pid;
};
std::vector<double> cpuNow(const std::vector<Watched> &watched) {
    std::vector<double> seconds;
    for (const auto &w : watched) seconds.push_back(processCpuSeconds(w.pid));
    return seconds;
}
std::string cores(const std::vector<Watched> &watched, const std::vector<double> &from, double span) {
    std::string text;
    const auto to = cpuNow(watched);
    for (std::size_t i = 0; i < watched.size(); ++i) {
        char part[120];
        std::snprintf(part, sizeof part, "%s%s %.3f", text.empty() ? "" : ", ", qPrintable(watched[i].name),
                      (to[i] - from[i]) / span);
        text += part;
    }
    return text + " cores";
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QString viewerName, hostName, probeProgram;
    QPoint row;
    std::vector<Watched> watched;
    int seconds = 10, events = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (std::strcmp(argv[i], "--viewer-display") == 0) viewerName = value;
        if (std::strcmp(argv[i], "--host-display") == 0) hostName = value;
        if (std::strcmp(argv[i], "--probe") == 0) probeProgram = value;
        if (std::strcmp(argv[i], "--row") == 0)
            row = QPoint(value.section(',', 0, 0).toInt(), value.section(',', 1).toInt());
        if (std::strcmp(argv[i], "--cpu") == 0)
            watched.push_back({value.section('=', 0, 0), static_cast<pid_t>(value.section('=', 1).toInt())});
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, value.toInt());
        if (std::strcmp(argv[i], "--events") == 0) events = std::max(10, value.toInt());
    }
    try {
        Display *viewerX = XOpenDisplay(viewerName.toUtf8().constData());
        Display *hostX = XOpenDisplay(hostName.toUtf8().constData());
        if (!viewerX || !hostX) throw std::runtime_error("a display did not open");
        XSetErrorHandler(ignoreXError);

        // First picture: the probe on the second host's screen, the row's click, the window, its
        // first picture of the probe.
        std::optional<Helper> probeWindow(std::in_place, probeProgram, QStringList{}, hostName);
        if (!probeWindow->waitForLine("mapped", 10s)) throw std::runtime_error("the probe window did not show");
        // Where the window manager put it.
        int probeLeft = 0, probeTop = 0;
        {
            const Window probe = findWindow(hostX, DefaultRootWindow(hostX), "Tolvan Probe");
            Window child;
            if (!probe ||
                !XTranslateCoordinates(hostX, probe, DefaultRootWindow(hostX), 0, 0, &probeLeft, &probeTop, &child))
                throw std::runtime_error("the probe window is not on the second host's screen");
        }
        // The remote screen is the host's monitor that holds the probe (the session shows the main
        // one); the whole X screen where it has no monitors.
        QRect shownDisplay(0, 0, DisplayWidth(hostX, DefaultScreen(hostX)), DisplayHeight(hostX, DefaultScreen(hostX)));
        for (const auto &display : capture::listX11Monitors(hostX)) {
            if (display.bounds.contains(probeLeft, probeTop)) {
                shownDisplay = display.bounds;
                break;
            }
        }
        const int remoteWidth = shownDisplay.width(), remoteHeight = shownDisplay.height();
        probeLeft -= shownDisplay.x();
        probeTop -= shownDisplay.y();
        const std::int64_t clicked = monotonicMicros();
        XTestFakeMotionEvent(viewerX, -1, row.x(), row.y(), CurrentTime);
        XTestFakeButtonEvent(viewerX, 1, True, CurrentTime);
        XTestFakeButtonEvent(viewerX, 1, False, CurrentTime);
        XFlush(viewerX);
        Window viewer = 0;
        double windowMs = 0, firstMs = 0;
        std::optional<QRect> red;
        while (!red && msSince(clicked) < 60'000) {
            if (!viewer) {
                viewer = findWindow(viewerX, DefaultRootWindow(viewerX), "Tolvan Remote");
                windowMs = msSince(clicked);
                continue;
            }
            const double readAt = msSince(clicked);  // the picture was there by then
            red = probeInWindow(viewerX, viewer);
            firstMs = readAt;
        }
        if (!red)
            throw std::runtime_error(viewer ? "the controller window never showed the probe window"
                                            : "no controller window opened");
        // The remote screen's place in the window may still change after its first picture (the
        // session's bars come in): it is taken once two grabs a fifth of a second apart show the
        // probe at the same place.
        for (std::optional<QRect> last; !red || last != red;) {
            if (msSince(clicked) > 60'000)
                throw std::runtime_error("the probe's place in the controller window did not settle");
            last = red;
            runFor(200ms);
            red = probeInWindow(viewerX, viewer);
        }
        // The remote screen's place in the window, from the red quarter's.
        const double sx = static_cast<double>(red->width()) / kQuarterWidth;
        const double sy = static_cast<double>(red->height()) / kQuarterHeight;
        const QRectF picture(red->x() - probeLeft * sx, red->y() - probeTop * sy, remoteWidth * sx, remoteHeight * sy);
        int originX = 0, originY = 0;
        Window child;
        XTranslateCoordinates(viewerX, viewer, DefaultRootWindow(viewerX), 0, 0, &originX, &originY, &child);
        const auto onViewer = [&](int x, int y) {
            return QPoint(originX + static_cast<int>(picture.x() + x * sx + sx / 2),
                          originY + static_cast<int>(picture.y() + y * sy + sy / 2));
        };

        // The session open on a still screen.
        runFor(2s);
        auto cpu0 = cpuNow(watched);
        auto t0 = std::chrono::steady_clock::now();
        runFor(std::chrono::seconds(seconds));
        const std::string stillCores =
            cores(watched, cpu0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        probeWindow.reset();

        // Input over the viewer, to a probe over the whole of the second host's screen.
        std::vector<double> clickMs, keyMs, moveMs;
        {
            input::InputProbe probe(hostName);
            if (!probe.isReady()) throw std::runtime_error("the input probe did not open");
            runFor(1s);  // its window in the viewer's picture
            using Kind = input::InputProbe::Event::Kind;
            const int y = remoteHeight / 4;
            // The measured place may be a viewer pixel or two off: a few of the host's pixels.
            const int slack = static_cast<int>(std::ceil(3 / std::min(sx, 1.0)));
            clickMs = timeInput(
                probe, events, 20ms,
                [&](int i) {
                    const QPoint at = onViewer(alternatingX(i, remoteWidth), y);
                    XTestFakeMotionEvent(viewerX, -1, at.x(), at.y(), CurrentTime);
                    XTestFakeButtonEvent(viewerX, 1, True, CurrentTime);
                    XTestFakeButtonEvent(viewerX, 1, False, CurrentTime);
                    XFlush(viewerX);
                },
                [&](int i, const input::InputProbe::Event &e) {
                    return e.kind == Kind::buttonPress && e.detail == 1 &&
                           std::abs(e.x - shownDisplay.x() - alternatingX(i, remoteWidth)) <= slack;
                });
            const KeyCode keys[2] = {XKeysymToKeycode(viewerX, XK_a), XKeysymToKeycode(viewerX, XK_b)};
            keyMs = timeInput(
                probe, events, 20ms,
                [&](int i) {
                    XTestFakeKeyEvent(viewerX, keys[i % 2], True, CurrentTime);
                    XTestFakeKeyEvent(viewerX, keys[i % 2], False, CurrentTime);
                    XFlush(viewerX);
                },
                [&](int i, const input::InputProbe::Event &e) {
                    return e.kind == Kind::keyPress && e.text == (i % 2 ? "b" : "a");
                });
            moveMs = timeInput(
                probe, events * 2, 20ms,
                [&](int i) {
                    const QPoint at = onViewer(alternatingX(i, remoteWidth), y);
                    XTestFakeMotionEvent(viewerX, -1, at.x(), at.y(), CurrentTime);
                    XFlush(viewerX);
                },
                [&](int i, const input::InputProbe::Event &e) {
                    return e.kind == Kind::motion &&
                           std::abs(e.x - shownDisplay.x() - alternatingX(i, remoteWidth)) <= slack;
                });
        }

        // Glass to glass on the moving screen, with the CPU over the same stretch.
        StampRecorder shown;
        std::vector<double> shownMs;
        std::string movingCores, placement;
        double span = 0;
        // A window too small to read the stamp in, or one where it is not found, gives no figure;
        // the others stand.
        try {
            Helper content(QCoreApplication::applicationDirPath() + "/desktop_content", {hostName}, hostName);
            WindowStampReader reader(viewerName, viewer, picture, remoteWidth, shown);
            if (!e2e::eventually([&] { return reader.found(); }, 30s))
                throw std::runtime_error("the stamp was not found in the controller window near its picture's place");
            placement = reader.placement();
            runFor(2s);  // the encoder's rate settles on the moving screen
            shown.take();
            shown.setRecording(true);
            cpu0 = cpuNow(watched);
            t0 = std::chrono::steady_clock::now();
            runFor(std::chrono::seconds(seconds));
            span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            movingCores = cores(watched, cpu0, span);
            shown.setRecording(false);
            shownMs = shown.take();
        } catch (const std::runtime_error &e) {
            placement = e.what();
        }
        XCloseDisplay(hostX);
        XCloseDisplay(viewerX);

        std::printf(
            "through the views: the second host's %dx%d screen in the controller window on %s "
            "(picture %.0fx%.0f), %d s per stretch\n",
            remoteWidth, remoteHeight, qPrintable(viewerName), picture.width(), picture.height(), seconds);
        std::printf("\nfirst picture (ms)\n");
        std::printf("  %-40s %7.0f  (the window mapped after %.0f ms)\n", "row click -> remote screen in the viewer",
                    firstMs, windowMs);
        std::printf("\nglass to glass (ms)                          pictures frames/s  p50     p95     p99\n");
        printPictureRow("desktop_content -> viewer window pixels", shownMs, shown.unreadable(), span, movingCores);
        std::printf("  the stamp in the window: %s\n", placement.c_str());
        std::printf("\ninput over the viewer, one at a time (ms)    seen\n");
        printRow("XTest click -> host probe", clickMs, 0, "");
        printRow("XTest key -> host probe", keyMs, 0, "");
        printRow("XTest move -> host probe", moveMs, 0, "");
        std::printf("\nCPU, the session open on a still screen: %s\n", stillCores.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "view_path_bench: %s\n", e.what());
        return 1;
    }
}
