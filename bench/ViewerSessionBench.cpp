// The viewer's share of a whole remote session: the same session as remote_session_bench
// (tolvan-remote hosting an Xvfb of its own on which desktop_content draws its stamped 1920 x 1080
// desktop at 30 Hz; the controller's session model in this process over the public route), with
// the controller window of the application showing it on this process's own display. It prints
//   screen       the stamp's age in the decoded pictures as they reach the model (the figure of
//                remote_session_bench) beside its age when its pixels are on the window, read back
//                with XGetImage from another X connection, for a 1000-wide window and a full-screen
//                one; and the controller's CPU (the reading thread's own time left out)
//   input        pointer moves over the window (XTest on the controller's display, as xdotool
//                does) until the host's probe window sees them, beside the same moves sent to the
//                model directly, in the same run
// The controller's display is the one in DISPLAY, 1920 x 1080; the stand's ports are fixed, so run
// it in a network namespace of its own:
//   scripts/netns-run xvfb-run -s "-screen 0 1920x1080x24" build/dev/bench/viewer_session_bench
//       [--seconds N] [--moves M]
#include "ControllerStand.h"
#include "LocalStand.h"
#include "ScreenBenchFigures.h"
#include "ScreenStamp.h"
#include "accountviews/BrandTheme.h"
#include "accountviews/ButtonStyles.h"
#include "accountviews/Overlays.h"
#include "accountviews/PanelLayout.h"
#include "accountviews/RootContent.h"
#include "accountviews/ViewTypes.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/RemoteSessionInput.h"
#include "viewer/VideoSurface.h"
#include "viewer/VimbrelWindow.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace tolvan;
using namespace tolvan::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kHostRow = 270, kReferenceRow = 810;

void runFor(std::chrono::milliseconds span) {
    e2e::eventually([] { return false; }, span);
}

struct Percentiles {
    double p50, p95, p99;
};
Percentiles percentiles(std::vector<double> ms) {
    if (ms.empty()) return {0, 0, 0};
    std::ranges::sort(ms);
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.95), at(0.99)};
}

void printRow(const char *name, const std::vector<double> &ms, double seconds, const char *extra) {
    const auto p = percentiles(ms);
    char rate[16] = "-";
    if (seconds > 0) std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(ms.size()) / seconds);
    std::printf("  %-40s %7zu %8s %7.1f %7.1f %7.1f  %s\n", name, ms.size(), rate, p.p50, p.p95, p.p99, extra);
}

// A window the reader asks about may be gone or unmapped for a moment: that picture is skipped.
int ignoreXError(Display *, XErrorEvent *) { return 0; }

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads the stamp off the window as it is on the display, as fast as one X connection answers,
// and records the age of each new one. `picture` is where the window draws the remote picture.
class WindowStampReader {
public:
    WindowStampReader(const QString &display, unsigned long window, QRectF picture, StampRecorder &recorder)
        : m_window(window), m_picture(picture), m_recorder(recorder) {
        m_display = XOpenDisplay(display.toUtf8().constData());
        if (!m_display) throw std::runtime_error("the stamp reader's display connection did not open");
        XSetErrorHandler(ignoreXError);
        m_thread = std::thread([this] { run(); });
    }
    ~WindowStampReader() {
        m_stop = true;
        m_thread.join();
        XCloseDisplay(m_display);
    }
    double cpuSeconds() const { return m_cpuSeconds.load(); }

private:
    void run() {
        const double scale = m_picture.width() / kWidth;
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

    Display *m_display = nullptr;
    unsigned long m_window;
    QRectF m_picture;
    StampRecorder &m_recorder;
    std::atomic<bool> m_stop = false;
    std::atomic<double> m_cpuSeconds = 0;
    std::thread m_thread;
};

// Pointer moves alternating between two eighths of the host's width, one every `interval`, each
// timed from `send` until the probe's MotionNotify at that x (the window's rounding may move the
// row by a pixel), with the main loop running in between.
std::vector<double> timeMoves(input::InputProbe &probe, int moves, std::chrono::milliseconds interval,
                              const std::function<void(int x)> &send) {
    std::vector<double> ms;
    probe.take();
    for (int i = 0; i < moves; ++i) {
        const int x = i % 2 ? kWidth / 8 : kWidth * 7 / 8;
        const auto sent = std::chrono::steady_clock::now();
        send(x);
        std::optional<std::chrono::steady_clock::time_point> seen;
        e2e::eventually(
            [&] {
                for (const auto &e : probe.take())
                    if (e.kind == input::InputProbe::Event::Kind::motion && e.x == x) seen = e.seenAt;
                return seen.has_value();
            },
            2s);
        if (seen) ms.push_back(std::chrono::duration<double, std::milli>(*seen - sent).count());
        runFor(interval);
    }
    return ms;
}

QQuickItem *findItem(QQuickItem *from, const QString &name) {
    if (from->objectName() == name) return from;
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = findItem(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    int seconds = 10, moves = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--moves") == 0) moves = std::max(10, std::atoi(argv[i + 1]));
    }
    const QString controllerDisplay = qEnvironmentVariable("DISPLAY");
    // The views' clock outlives everything that spins the loop: a stopped task of theirs still
    // wakes once on it.
    async::SystemClock clock;
    try {
        capture::XvfbServer xvfb(QSize(kWidth, kHeight));
        if (!xvfb.isRunning()) throw std::runtime_error("Xvfb did not start");
        QProcess content;
        content.setProgram(QCoreApplication::applicationDirPath() + "/desktop_content");
        content.setArguments({xvfb.displayName()});
        content.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        content.start();
        if (!content.waitForStarted(5000)) throw std::runtime_error("desktop_content did not start");

        QTemporaryDir home;
        e2e::LocalStand stand;
        stand.startRouter();
        auto app = stand.startApplication(home.path(), xvfb.displayName());
        if (!app->waitFor(QStringLiteral("status: Ready. Open Tolvan Remote"), 120s))
            throw std::runtime_error("the host never became ready");
        app->quiet();

        e2e::ControllerStand controller(stand, QStringLiteral("Bench Controller"));
        StampRecorder decoded;
        controller.frames->onFrame = [&decoded](const video::I420Frame &frame) {
            using Plane = video::I420Frame::Plane;
            decoded.shown(readStamp([&](int x, int y) {
                return frame.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * frame.stride(Plane::Y) + x] > 128;
            }));
        };

        // The application's controller window over the model.
        accountviews::BrandTheme theme;
        accountviews::ButtonStyles styles;
        accountviews::Overlays overlays;
        accountviews::PanelLayout layout;
        accountviews::registerViewTypes(theme, styles, overlays, layout);
        QQmlEngine engine;
        async::Observable<std::optional<QString>> userID(QString::fromStdString(stand.userID()));
        async::Observable<std::optional<QString>> email;
        viewer::RemoteWindowSession windowSession(*controller.model);
        viewer::RemoteHostPickerSession pickerSession(*controller.model);
        viewer::VimbrelWindow windowView(windowSession, {userID, email}, clock,
                                         std::make_shared<viewer::RemoteSessionInput>(*controller.model), {});
        viewer::HostPickerPresenter picker(pickerSession, true, clock);
        accountviews::RootContent root([](QMenu &, bool) {});
        root.setSignedIn(true);
        viewer::ControllerWindow window(engine, layout, root, &windowView, &picker);
        auto &view = window.view();
        view.setPosition(0, 0);
        view.resize(1000, 760);
        window.open();

        async::runTask(controller.model->start(stand.userID()));
        if (!e2e::eventually([&] { return !controller.state().hostAvailability.value().online.empty(); }, 30s))
            throw std::runtime_error("the host is not listed as online");
        controller.model->connect();
        if (!e2e::eventually([&] { return controller.isConnected(); }, 90s))
            throw std::runtime_error("the controller did not connect");
        runFor(3s);  // the encoder's first key frames and rate settle

        struct Stretch {
            std::vector<double> decodedMs, shownMs;
            double span = 0, controllerCores = 0;
            int unreadable = 0;
        };
        const pid_t self = getpid();
        const auto pictureRect = [&] {
            auto *surface = qobject_cast<viewer::VideoSurface *>(findItem(view.rootObject(), "videoSurface"));
            if (!surface) throw std::runtime_error("the window shows no remote screen");
            return surface->mapRectToScene(surface->pictureRect());
        };
        const auto measure = [&](QSize size) {
            view.resize(size);
            runFor(1s);  // the new size laid out and drawn
            Stretch s;
            StampRecorder shown;
            WindowStampReader reader(controllerDisplay, view.winId(), pictureRect(), shown);
            decoded.take();
            decoded.setRecording(true);
            shown.setRecording(true);
            const double cpu0 = processCpuSeconds(self);
            const auto t0 = std::chrono::steady_clock::now();
            runFor(std::chrono::seconds(seconds));
            s.span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            decoded.setRecording(false);
            shown.setRecording(false);
            const double cpu = processCpuSeconds(self) - cpu0;
            s.decodedMs = decoded.take();
            s.shownMs = shown.take();
            s.unreadable = shown.unreadable();
            s.controllerCores = (cpu - reader.cpuSeconds()) / s.span;
            return s;
        };
        const Stretch windowed = measure(QSize(1000, 760));
        windowView.hideMenuBar();
        const Stretch fullScreen = measure(QSize(kWidth, kHeight));

        // Input, with the window at full screen and its bars hidden, so that the picture's
        // eighths are whole pixels of the controller's display.
        ::kill(static_cast<pid_t>(content.processId()), SIGSTOP);  // our own child
        std::vector<double> viewMs, modelMs;
        {
            input::InputProbe probe(xvfb.displayName());
            Display *local = XOpenDisplay(controllerDisplay.toUtf8().constData());
            if (!probe.isReady() || !local) throw std::runtime_error("the probe or the XTest connection did not open");
            const QRectF picture = pictureRect();
            const QPoint origin = view.position();
            viewMs = timeMoves(probe, moves, 20ms, [&](int x) {
                const double px = origin.x() + picture.x() + picture.width() * x / kWidth;
                const double py = origin.y() + picture.y() + picture.height() * kHostRow / kHeight;
                XTestFakeMotionEvent(local, -1, static_cast<int>(px), static_cast<int>(py), CurrentTime);
                XFlush(local);
            });
            const auto display = controller.state().activeDisplayID.value().value_or(0);
            modelMs = timeMoves(probe, moves, 20ms, [&](int x) {
                controller.model->sendInput(
                    protocol::RemoteInputEvent::PointerMove{static_cast<float>(x) / kWidth,
                                                            static_cast<float>(kReferenceRow) / kHeight, display},
                    false);
            });
            XCloseDisplay(local);
        }
        ::kill(static_cast<pid_t>(content.processId()), SIGCONT);
        async::runTask(controller.model->disconnect());

        std::printf("viewer: desktop_content's 1920x1080 desktop at 30 Hz on Xvfb %s, the controller window on %s, "
                    "%d s per size\n",
                    qPrintable(xvfb.displayName()), qPrintable(controllerDisplay), seconds);
        std::printf("\nscreen, stamp age (ms)                       pictures frames/s  p50     p95     p99\n");
        for (const auto &[name, s] : {std::pair{"1000 x 760 window", &windowed}, {"full screen", &fullScreen}}) {
            char extra[160];
            std::snprintf(extra, sizeof extra, "controller %.3f cores", s->controllerCores);
            std::printf(" %s\n", name);
            printRow("decoded at the model (remote_session_bench)", s->decodedMs, s->span, "");
            printRow("pixels on the window (XGetImage)", s->shownMs, s->span, extra);
            const double share = percentiles(s->shownMs).p50 - percentiles(s->decodedMs).p50;
            std::printf("  the views' share at p50: %.1f ms; unreadable window stamps %d\n", share, s->unreadable);
        }
        std::printf("\ninput, %d pointer moves one at a time (ms)     seen\n", moves);
        printRow("XTest move over the window -> host probe", viewMs, 0, "the views, then the model's send");
        printRow("model send -> host probe (same run)", modelMs, 0, "remote_session_bench's figure");
        std::printf("  the views' share at p50: %.1f ms\n", percentiles(viewMs).p50 - percentiles(modelMs).p50);
        content.terminate();
        content.waitForFinished(5000);
        app->terminate();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "viewer_session_bench: %s\n", e.what());
        return 1;
    }
}
