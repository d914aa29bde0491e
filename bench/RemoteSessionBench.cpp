// A whole remote session's figures: tolvan-remote from the bundle hosts an Xvfb of its own on
// which desktop_content draws its 1920 x 1080 desktop at 30 Hz with the time stamp in the
// corner; the controller's session model in this process connects over the public route (the
// local stand-ins: tolvan-cloud, pebble, the fake router, the agent's real servers). It prints
//   glass to glass  the stamp's age in the controller's decoded pictures (p50 / p95 / p99)
//   input           pointer moves from the controller's send to a probe window on the host
//                   seeing them, beside the same moves as bare XTest calls in the same run
//   CPU             the host's application and media server, and this controller process, on
//                   the moving screen and on a still one; there and before the session also the
//                   short programs the application ran and waited for
//   first picture   from the model's connect to its first decoded picture
// and, measured in the same run on the same content after the session ended, tuned x11vnc to a
// libvncclient receiver and the screen benchmark's stock GStreamer pipeline, with the goals
// against x11vnc. The stand's ports are fixed, so it runs in a network
// namespace of its own:
//   scripts/netns-run build/dev/bench/remote_session_bench [--seconds N] [--moves M]
#include "GstWebrtcReference.h"
#include "HostedSession.h"
#include "ScreenBenchFigures.h"
#include "SessionFigures.h"
#include "X11VncReference.h"
#include "async/testing/RunTask.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

using namespace tolvan;
using namespace tolvan::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kHostRow = 270, kReferenceRow = 810;  // the two paths' moves, told apart by height

// Pointer moves alternating between two points of `row`, each timed from `send` to the probe's
// MotionNotify there.
std::vector<double> timeMoves(input::InputProbe &probe, int moves, int row, const std::function<void(int x)> &send) {
    return timeInput(
        probe, moves, 20ms, [&](int i) { send(alternatingX(i, kWidth)); },
        [&](int i, const input::InputProbe::Event &e) {
            return e.kind == input::InputProbe::Event::Kind::motion && e.x == alternatingX(i, kWidth) && e.y == row;
        });
}

using CpuMeter = std::function<double()>;  // CPU seconds so far
CpuMeter ownCpu(pid_t pid) {
    return [pid] { return processCpuSeconds(pid); };
}
CpuMeter childrenCpu(pid_t pid) {
    return [pid] { return reapedChildrenCpuSeconds(pid); };
}

// The cores of each meter over `seconds` of a still screen (the drawing stopped, the last
// picture's refresh left to end first).
std::vector<double> stillCores(HostedSession &session, const std::vector<CpuMeter> &meters, int seconds) {
    session.pauseContent(true);
    runFor(2s);
    std::vector<double> cpu0;
    for (const auto &meter : meters) cpu0.push_back(meter());
    const auto t0 = std::chrono::steady_clock::now();
    runFor(std::chrono::seconds(seconds));
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> cores;
    for (std::size_t i = 0; i < meters.size(); ++i) cores.push_back((meters[i]() - cpu0[i]) / span);
    session.pauseContent(false);
    return cores;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    int seconds = 10, moves = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--moves") == 0) moves = std::max(10, std::atoi(argv[i + 1]));
    }
    try {
        HostedSession session(QSize(kWidth, kHeight));
        auto &controller = *session.controller;
        auto &recorder = session.decoded;
        // The host application before any session, on the same screen: what it costs by itself.
        const pid_t hostBefore = session.app->pid();
        const double idle0 = processCpuSeconds(hostBefore), idleChildren0 = reapedChildrenCpuSeconds(hostBefore);
        const auto i0 = std::chrono::steady_clock::now();
        runFor(std::chrono::seconds(seconds));
        const double idleSpan = std::chrono::duration<double>(std::chrono::steady_clock::now() - i0).count();
        const double hostIdle = (processCpuSeconds(hostBefore) - idle0) / idleSpan;
        const double hostIdleChildren = (reapedChildrenCpuSeconds(hostBefore) - idleChildren0) / idleSpan;
        session.connect();

        // Glass to glass, with both sides' CPU over the same stretch.
        const pid_t self = getpid(), host = session.app->pid(),
                    media = e2e::agentServerPid(session.home.path(), "livekit-server");
        const double self0 = processCpuSeconds(self), host0 = processCpuSeconds(host),
                     media0 = processCpuSeconds(media);
        recorder.take();
        recorder.setRecording(true);
        const auto t0 = std::chrono::steady_clock::now();
        runFor(std::chrono::seconds(seconds));
        const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        recorder.setRecording(false);
        const auto sessionMs = recorder.take();
        const double hostCores = (processCpuSeconds(host) - host0) / span;
        const double mediaCores = (processCpuSeconds(media) - media0) / span;
        const double controllerCores = (processCpuSeconds(self) - self0) / span;
        // A still screen, the session open: what its keep-alive and refresh leave.
        const auto still = stillCores(session, {ownCpu(host), ownCpu(media), ownCpu(self), childrenCpu(host)}, seconds);

        // Input: the probe's window covers the desktop, so the content stands still meanwhile.
        session.pauseContent(true);
        std::vector<double> inputMs, referenceMs;
        {
            input::InputProbe probe(session.xvfb.displayName());
            Display *bare = XOpenDisplay(session.xvfb.displayName().toUtf8().constData());
            if (!probe.isReady() || !bare)
                throw std::runtime_error("the probe or the reference connection did not open");
            const auto display = controller.state().activeDisplayID.value().value_or(0);
            inputMs = timeMoves(probe, moves, kHostRow, [&](int x) {
                controller.model->sendInput(
                    protocol::RemoteInputEvent::PointerMove{static_cast<float>(x) / kWidth,
                                                            static_cast<float>(kHostRow) / kHeight, display},
                    false);
            });
            referenceMs = timeMoves(probe, moves, kReferenceRow, [&](int x) {
                XTestFakeMotionEvent(bare, -1, x, kReferenceRow, CurrentTime);
                XFlush(bare);
            });
            XCloseDisplay(bare);
        }
        session.pauseContent(false);
        async::runTask(controller.model->disconnect());

        // The stock pipeline on the same content, in the same run.
        StampRecorder gstRecorder;
        std::vector<double> gstMs;
        double gstCores = 0, gstSpan = 0, gstFirstMs = 0;
        std::string why;
        {
            GstWebrtcReference gst(session.xvfb.displayName(), gstRecorder);
            const std::int64_t started = monotonicMicros();
            if (!gst.start(why)) {
                std::fprintf(stderr, "remote_session_bench: the GStreamer pipeline did not start: %s\n", why.c_str());
            } else {
                gstRecorder.setRecording(true);
                for (int i = 0; i < 100 && gstRecorder.take().empty(); ++i) runFor(100ms);  // until it flows
                if (gstRecorder.firstReadableAt() != 0)
                    gstFirstMs = static_cast<double>(gstRecorder.firstReadableAt() - started) / 1000.0;
                runFor(2s);
                gstRecorder.take();
                const double cpu0 = processCpuSeconds(self);
                const auto g0 = std::chrono::steady_clock::now();
                runFor(std::chrono::seconds(seconds));
                gstSpan = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
                gstCores = (processCpuSeconds(self) - cpu0) / gstSpan;
                gstMs = gstRecorder.take();
            }
        }

        // Tuned x11vnc to a libvncclient receiver on the same content, in the same run.
        StampRecorder vncRecorder;
        std::vector<double> vncMs;
        double vncCores = 0, vncSpan = 0, vncStill = 0;
        {
            X11VncReference vnc(session.xvfb.displayName(), X11VncServer::tuned(), vncRecorder);
            if (!vnc.start()) throw std::runtime_error("x11vnc did not start");
            runFor(2s);
            const auto pid = static_cast<pid_t>(vnc.serverPid());
            const double cpu0 = processCpuSeconds(pid);
            vncRecorder.setRecording(true);
            const auto v0 = std::chrono::steady_clock::now();
            runFor(std::chrono::seconds(seconds));
            vncSpan = std::chrono::duration<double>(std::chrono::steady_clock::now() - v0).count();
            vncRecorder.setRecording(false);
            vncCores = (processCpuSeconds(pid) - cpu0) / vncSpan;
            vncMs = vncRecorder.take();
            vncStill = stillCores(session, {ownCpu(pid)}, seconds)[0];
        }

        std::printf("remote session: desktop_content's 1920x1080 desktop at 30 Hz on Xvfb %s, %d s per system\n",
                    qPrintable(session.xvfb.displayName()), seconds);
        std::printf("\nglass to glass (ms)                          pictures frames/s  p50     p95     p99\n");
        char cpu[200];
        std::snprintf(cpu, sizeof cpu, "host app %.3f + media server %.3f cores, controller %.3f cores", hostCores,
                      mediaCores, controllerCores);
        printPictureRow("tolvan session over the public route", sessionMs, recorder.unreadable(), span, cpu);
        std::snprintf(cpu, sizeof cpu, "x11vnc %.3f cores", vncCores);
        printPictureRow("x11vnc tuned -> libvncclient (same run)", vncMs, vncRecorder.unreadable(), vncSpan, cpu);
        std::snprintf(cpu, sizeof cpu, "both peers in one process: %.3f cores", gstCores);
        printPictureRow("GStreamer webrtcbin on loopback (same run)", gstMs, gstRecorder.unreadable(), gstSpan,
                        gstMs.empty() ? why : cpu);
        if (sessionMs.size() >= kLeastPictures && vncMs.size() >= kLeastPictures) {
            const auto ours = percentiles(sessionMs), vnc = percentiles(vncMs);
            std::printf("  goals: p50 %.2f x x11vnc's (<= 0.70 %s), p95 %.1f ms (<= 14 %s), p99 %.1f ms (<= 20 %s), "
                        "host %.3f cores beside x11vnc's %.3f (%s)\n",
                        ours.p50 / vnc.p50, ours.p50 <= 0.7 * vnc.p50 ? "met" : "missed", ours.p95,
                        ours.p95 <= 14 ? "met" : "missed", ours.p99, ours.p99 <= 20 ? "met" : "missed",
                        hostCores + mediaCores, vncCores, hostCores + mediaCores <= vncCores ? "met" : "missed");
        }
        const double stillHost = still[0] + still[3] + still[1];
        std::printf("\nstill screen, the session open (cores over %d s): host app %.4f + programs it ran %.4f + media "
                    "server %.4f (goal <= 0.01 %s), controller %.4f; x11vnc %.4f; the host app before the session "
                    "%.4f + programs it ran %.4f\n",
                    seconds, still[0], still[3], still[1], stillHost <= 0.01 ? "met" : "missed", still[2], vncStill,
                    hostIdle, hostIdleChildren);
        std::printf("\ninput, %d pointer moves one at a time (ms)     seen\n", moves);
        printRow("controller send -> host probe window", inputMs, 0, "room data, host injector, XTest thread");
        printRow("bare XTest call (same run)", referenceMs, 0, "the X server's own part");
        std::printf("\nfirst picture (ms)\n");
        std::printf("  %-40s %7.0f\n", "model connect -> first decoded picture", session.connectToFirstPictureMs());
        std::printf("  %-40s %7.0f\n", "GStreamer start -> first picture", gstFirstMs);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "remote_session_bench: %s\n", e.what());
        return 1;
    }
}
