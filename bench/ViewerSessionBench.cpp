// Glass to glass through real windows, and the viewer's share of a whole remote session: the same
// session as remote_session_bench (tolvan-remote hosting an Xvfb of its own on which
// desktop_content draws its stamped 1920 x 1080 desktop at 30 Hz; the controller's session model
// in this process over the public route), with the controller window of the application showing
// it on this process's own display; and, on the same content and display in a window of the same
// size, tuned x11vnc to Debian's TigerVNC viewer. It prints
//   screen       the stamp's age when its pixels are on the window, read back with XGetImage from
//                another X connection, for a 1000 x 760 window and a full-screen one: ours (beside
//                its age in the decoded pictures as they reach the model, remote_session_bench's
//                figure) and the VNC viewer's; the controller's and the host's CPU of each (the
//                reading thread's own time left out), and how many pictures each figure rests on
//                (none from fewer than 100)
//   input        pointer moves over the window (XTest on the controller's display, as xdotool
//                does) until the host's probe window sees them, beside the same moves sent to the
//                model directly, in the same run
//   redraws      the controller's CPU and the pictures the window draws a second, full screen:
//                on a still remote screen and while the session reconnects (the host and its
//                media server stopped), beside an idle window of the same size in the same
//                process with the session open on the still screen
// Each figure names the scene graph backend that drew it: the application's own choice, or
// QT_QUICK_BACKEND where it is set.
// With --memory-minutes M it measures only the controller's resident memory over an M-minute
// session instead, and where it lies (anonymous memory and glibc's count of its heap, shared
// memory, the resident pages of GL, Qt and the codecs' libraries), beside the same process
// before the session.
// The controller's display is the one in DISPLAY, 1920 x 1080, without a window manager; the
// stand's ports are fixed, so run it in a network namespace of its own:
//   scripts/netns-run xvfb-run -s "-screen 0 1920x1080x24" build/ci/bench/viewer_session_bench
//       [--seconds N] [--moves M] [--memory-minutes M]
#include "HostedSession.h"
#include "ProcessMemory.h"
#include "ScreenBenchFigures.h"
#include "SessionFigures.h"
#include "VncViewerWindow.h"
#include "WindowStampReader.h"
#include "X11VncServer.h"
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
#include "viewkit/theme/SceneGraphBackend.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>

#include <csignal>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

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

// One system's stretch at one window size.
struct Stretch {
    std::vector<double> decodedMs, shownMs;
    int decodedUnreadable = 0, unreadable = 0;
    double span = 0, controllerCores = 0, hostCores = 0;
    std::string placement;
    double drawnPerSecond = 0;
};

// The pictures `window` draws while it lives.
class DrawCount {
public:
    explicit DrawCount(QQuickWindow &window) {
        QObject::connect(&window, &QQuickWindow::frameSwapped, &m_context, [this] { ++m_count; });
    }
    int count() const { return m_count; }

private:
    QObject m_context;
    int m_count = 0;
};

// The CPU of `pid` and the pictures `window` draws a second over `seconds`.
struct Quiet {
    double cores = 0, drawnPerSecond = 0;
};
Quiet quietStretch(pid_t pid, QQuickWindow &window, int seconds) {
    const DrawCount drawn(window);
    const double cpu0 = processCpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    runFor(std::chrono::seconds(seconds));
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {(processCpuSeconds(pid) - cpu0) / span, drawn.count() / span};
}

QQuickItem *findItem(QQuickItem *from, const QString &name) {
    if (from->objectName() == name) return from;
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = findItem(child, name)) return found;
    }
    return nullptr;
}

// The controller's resident memory over a long session in the 1000 x 760 window, every
// twentieth of it, beside the same process before the session.
int memoryRun(int minutes, const ProcessMemory &before) {
    std::printf("controller memory: the session in a 1000 x 760 window for %d minutes; before the session (the "
                "window open, the host listed): %s\n",
                minutes, before.text().c_str());
    std::printf("\n  minute  resident  anonymous (malloc in use + own blocks)  shared  GL   Qt   codecs\n");
    const auto group = [](const ProcessMemory &m, const char *name) {
        for (const auto &[g, mb] : m.filesMb)
            if (g == name) return mb;
        return 0.0;
    };
    std::vector<double> resident;
    const auto t0 = std::chrono::steady_clock::now();
    for (int step = 0; step <= 20; ++step) {
        if (step > 0) runFor(std::chrono::milliseconds(minutes * 60'000 / 20));
        const auto m = ProcessMemory::of(getpid());
        const auto [inUse, ownBlocks] = mallocInUseMb();
        resident.push_back(m.residentMb);
        std::printf("  %6.1f  %8.0f  %9.0f (%4.0f + %4.0f)%21.0f %4.0f %4.0f %6.0f\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60, m.residentMb,
                    m.anonymousMb, inUse, ownBlocks, m.sharedMemoryMb, group(m, "GL (Mesa, LLVM)"), group(m, "Qt"),
                    group(m, "codecs"));
    }
    // The first tenth settles (caches, the decoder's pool); what follows must stay flat.
    const double settled = resident[2], last = resident.back();
    std::printf("\n  growth after the first tenth: %+.1f MB (%+.2f MB a minute); at most %.0f MB (goal <= 250 %s), "
                "%.0f MB more than before the session\n",
                last - settled, (last - settled) / (minutes * 0.9), *std::max_element(resident.begin(), resident.end()),
                *std::max_element(resident.begin(), resident.end()) <= 250 ? "met" : "missed",
                last - before.residentMb);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    const QString backend = viewkit::theme::chooseSceneGraphBackend(viewkit::theme::SceneGraphChoice::automatic);
    int seconds = 10, moves = 200, memoryMinutes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--moves") == 0) moves = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--memory-minutes") == 0) memoryMinutes = std::max(1, std::atoi(argv[i + 1]));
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
        runFor(2s);  // drawn
        const ProcessMemory beforeSession = ProcessMemory::of(getpid());

        session.connect();
        if (memoryMinutes > 0) return memoryRun(memoryMinutes, beforeSession);

        const pid_t self = getpid(), host = session.app->pid(),
                    media = e2e::agentServerPid(session.home.path(), "livekit-server");
        // Stamp ages read off `window` for `seconds` (the stamp found there first), with the CPU of
        // the controller side and the host side over the same stretch.
        const auto measure = [&](Stretch &s, unsigned long windowId, QRectF picture,
                                 const std::function<double()> &controllerCpu, const std::function<double()> &hostCpu) {
            StampRecorder shown;
            WindowStampReader reader(controllerDisplay, windowId, picture, kWidth, shown);
            if (!e2e::eventually([&] { return reader.found(); }, 20s))
                throw std::runtime_error("the stamp was not found in the window near its picture's place");
            s.placement = reader.placement();
            decoded.take();
            decoded.setRecording(true);
            shown.setRecording(true);
            const int decodedUnreadable0 = decoded.unreadable();
            const double controller0 = controllerCpu(), host0 = hostCpu();
            const DrawCount drawn(view);
            const auto t0 = std::chrono::steady_clock::now();
            runFor(std::chrono::seconds(seconds));
            s.span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            decoded.setRecording(false);
            shown.setRecording(false);
            s.drawnPerSecond = drawn.count() / s.span;
            s.controllerCores = (controllerCpu() - controller0 - reader.cpuSeconds()) / s.span;
            s.hostCores = (hostCpu() - host0) / s.span;
            s.decodedMs = decoded.take();
            s.decodedUnreadable = decoded.unreadable() - decodedUnreadable0;
            s.shownMs = shown.take();
            s.unreadable = shown.unreadable();
        };
        const auto pictureRect = [&] {
            auto *surface = qobject_cast<viewer::VideoSurface *>(findItem(view.rootObject(), "videoSurface"));
            if (!surface) throw std::runtime_error("the window shows no remote screen");
            return surface->mapRectToScene(surface->pictureRect());
        };
        const std::array sizes{QSize(1000, 760), QSize(kWidth, kHeight)};
        std::array<Stretch, 2> ours, vnc;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (i == 1) windowView.hideMenuBar();
            view.resize(sizes[i]);
            runFor(1s);  // the new size laid out and drawn
            measure(ours[i], view.winId(), pictureRect(), [&] { return processCpuSeconds(self); },
                    [&] { return processCpuSeconds(host) + processCpuSeconds(media); });
        }

        // A still screen at full screen, then an idle window of the same size in its place, the
        // session open on the same still screen.
        session.pauseContent(true);
        runFor(2s);  // the last moving pictures drawn
        const Quiet still = quietStretch(self, view, seconds);
        Quiet idle;
        {
            QQuickView plain;
            plain.setColor(Qt::white);
            plain.setPosition(view.position());
            plain.resize(view.size());
            view.hide();
            plain.show();
            runFor(1s);  // shown and drawn
            idle = quietStretch(self, plain, seconds);
            plain.hide();
            view.show();
            runFor(1s);
        }

        // Input, with the window at full screen and its bars hidden, so that the picture's
        // eighths are whole pixels of the controller's display.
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
        // The session reconnecting: the host and its media server stopped until the model says
        // so, the window showing its recovery overlay.
        Quiet reconnecting;
        {
            using Kind = protocol::HostConnectionState::Kind;
            ::kill(host, SIGSTOP);
            ::kill(media, SIGSTOP);
            const bool recovering = e2e::eventually(
                [&] { return controller.state().connectionState.value().kind() == Kind::reconnecting; }, 60s);
            if (recovering) {
                runFor(1s);  // the overlay shown
                reconnecting = quietStretch(self, view, seconds);
            }
            ::kill(media, SIGCONT);
            ::kill(host, SIGCONT);
            if (!recovering) throw std::runtime_error("the session did not reconnect with its host stopped");
        }
        session.pauseContent(false);
        async::runTask(controller.model->disconnect());
        view.hide();

        // The reference on the same content and display, in windows of the same sizes: tuned
        // x11vnc on the host's display, Debian's TigerVNC viewer on the controller's.
        {
            X11VncServer server(session.xvfb.displayName(), X11VncServer::tuned());
            if (!server.start()) throw std::runtime_error("x11vnc did not start");
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                VncViewerWindow viewer(controllerDisplay, server.port(), sizes[i]);
                std::string why;
                if (!viewer.start(why)) throw std::runtime_error(why);
                runFor(2s);  // the first whole update shown
                const auto viewerPid = static_cast<pid_t>(viewer.pid()), serverPid = static_cast<pid_t>(server.pid());
                measure(vnc[i], viewer.window(), QRectF(0, 0, kWidth, kHeight),
                        [&] { return processCpuSeconds(viewerPid); }, [&] { return processCpuSeconds(serverPid); });
            }
        }

        std::printf("viewer: desktop_content's 1920x1080 desktop at 30 Hz on Xvfb %s, the windows on %s, "
                    "%d s per size and system; the views drawn by %s\n",
                    qPrintable(session.xvfb.displayName()), qPrintable(controllerDisplay), seconds, qPrintable(backend));
        std::printf("\nglass to glass through windows, stamp age (ms) pictures frames/s  p50     p95     p99\n");
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Stretch &o = ours[i], &v = vnc[i];
            std::printf(" %s\n", i == 0 ? "1000 x 760 window" : "full screen");
            char note[200];
            std::snprintf(note, sizeof note, "controller %.3f cores, host app + media server %.3f cores; %.1f drawn/s",
                          o.controllerCores, o.hostCores, o.drawnPerSecond);
            printPictureRow("tolvan: the controller window (XGetImage)", o.shownMs, o.unreadable, o.span, note);
            printPictureRow("  its pictures decoded at the model", o.decodedMs, o.decodedUnreadable, o.span,
                            "remote_session_bench's figure");
            std::snprintf(note, sizeof note, "viewer %.3f cores, x11vnc %.3f cores", v.controllerCores, v.hostCores);
            printPictureRow("x11vnc tuned -> TigerVNC viewer window", v.shownMs, v.unreadable, v.span, note);
            if (o.shownMs.size() >= kLeastPictures && v.shownMs.size() >= kLeastPictures) {
                const auto po = percentiles(o.shownMs), pv = percentiles(v.shownMs), pd = percentiles(o.decodedMs);
                std::printf("  ours / the VNC window at p50: %.2f (goal <= 0.80, %s); ours at p99 %.1f ms (goal <= 30, "
                            "%s); the views' share at p50 %.1f ms\n",
                            po.p50 / pv.p50, po.p50 <= 0.8 * pv.p50 ? "met" : "missed", po.p99,
                            po.p99 <= 30 ? "met" : "missed", po.p50 - pd.p50);
            }
            std::printf("  stamp found in our window %s, in the VNC window %s\n", o.placement.c_str(),
                        v.placement.c_str());
        }
        std::printf("\nredraws, full screen, %d s each              controller cores  drawn/s\n", seconds);
        std::printf("  idle window of the same size (reference)     %8.3f  %7.1f  the session open, still\n", idle.cores,
                    idle.drawnPerSecond);
        std::printf("  still remote screen                          %8.3f  %7.1f  goal <= 0.01 core: %s, %+.3f beside "
                    "the idle window\n",
                    still.cores, still.drawnPerSecond, still.cores <= 0.01 ? "met" : "missed", still.cores - idle.cores);
        std::printf("  reconnecting, the recovery overlay shown     %8.3f  %7.1f  goal <= 0.10 core: %s, %+.3f beside "
                    "the idle window\n",
                    reconnecting.cores, reconnecting.drawnPerSecond, reconnecting.cores <= 0.10 ? "met" : "missed",
                    reconnecting.cores - idle.cores);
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
