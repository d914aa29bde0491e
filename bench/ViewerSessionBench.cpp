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
#include "HostedSession.h"
#include "ScreenBenchFigures.h"
#include "SessionFigures.h"
#include "WindowStampReader.h"
#include "accountviews/RootContent.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/RemoteSessionInput.h"
#include "viewer/VideoSurface.h"
#include "viewer/VimbrelWindow.h"
#include "viewkit/theme/PanelLayout.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace tolvan;
using namespace tolvan::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kHostRow = 270, kReferenceRow = 810;

// Pointer moves alternating between two eighths of the host's width, each timed from `send`
// until the probe's MotionNotify at that x (the window's rounding may move the row by a pixel).
std::vector<double> timeMoves(input::InputProbe &probe, int moves, const std::function<void(int x)> &send) {
    return timeInput(
        probe, moves, 20ms, [&](int i) { send(alternatingX(i, kWidth)); },
        [&](int i, const input::InputProbe::Event &e) {
            return e.kind == input::InputProbe::Event::Kind::motion && e.x == alternatingX(i, kWidth);
        });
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
        HostedSession session(QSize(kWidth, kHeight));
        auto &controller = *session.controller;
        auto &decoded = session.decoded;
        auto &stand = session.stand;

        // The application's controller window over the model.
        QQmlEngine engine;
        auto &layout = viewkit::theme::PanelLayout::of(engine);
        async::Observable<std::optional<QString>> userID(QString::fromStdString(stand.userID()));
        async::Observable<std::optional<QString>> email;
        viewer::RemoteWindowSession windowSession(*controller.model);
        viewer::RemoteHostPickerSession pickerSession(*controller.model);
        viewer::VimbrelWindow windowView(windowSession, {userID, email}, clock,
                                         std::make_shared<viewer::RemoteSessionInput>(*controller.model), {});
        viewer::HostPickerPresenter picker(pickerSession, true, clock);
        accountviews::RootContent root([](QMenu &, bool) {});
        root.setSignedIn(true);
        viewer::ControllerWindow window(engine, layout, root, windowView, picker);
        auto &view = window.view();
        view.setPosition(0, 0);
        view.resize(1000, 760);
        window.open();

        session.connect();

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
            WindowStampReader reader(controllerDisplay, view.winId(), pictureRect(), kWidth, shown);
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
        session.pauseContent(true);
        std::vector<double> viewMs, modelMs;
        {
            input::InputProbe probe(session.xvfb.displayName());
            Display *local = XOpenDisplay(controllerDisplay.toUtf8().constData());
            if (!probe.isReady() || !local) throw std::runtime_error("the probe or the XTest connection did not open");
            const QRectF picture = pictureRect();
            const QPoint origin = view.position();
            viewMs = timeMoves(probe, moves, [&](int x) {
                const double px = origin.x() + picture.x() + picture.width() * x / kWidth;
                const double py = origin.y() + picture.y() + picture.height() * kHostRow / kHeight;
                XTestFakeMotionEvent(local, -1, static_cast<int>(px), static_cast<int>(py), CurrentTime);
                XFlush(local);
            });
            const auto display = controller.state().activeDisplayID.value().value_or(0);
            modelMs = timeMoves(probe, moves, [&](int x) {
                controller.model->sendInput(
                    protocol::RemoteInputEvent::PointerMove{static_cast<float>(x) / kWidth,
                                                            static_cast<float>(kReferenceRow) / kHeight, display},
                    false);
            });
            XCloseDisplay(local);
        }
        session.pauseContent(false);
        async::runTask(controller.model->disconnect());

        std::printf("viewer: desktop_content's 1920x1080 desktop at 30 Hz on Xvfb %s, the controller window on %s, "
                    "%d s per size\n",
                    qPrintable(session.xvfb.displayName()), qPrintable(controllerDisplay), seconds);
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
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "viewer_session_bench: %s\n", e.what());
        return 1;
    }
}
