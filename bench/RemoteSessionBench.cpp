// A whole remote session's figures: tolvan-remote from the bundle hosts an Xvfb of its own on
// which desktop_content draws its 1920 x 1080 desktop at 30 Hz with the time stamp in the
// corner; the controller's session model in this process connects over the public route (the
// local stand-ins: tolvan-cloud, pebble, the fake router, the agent's real servers). It prints
//   glass to glass  the stamp's age in the controller's decoded pictures (p50 / p95 / p99)
//   input           pointer moves from the controller's send to a probe window on the host
//                   seeing them, beside the same moves as bare XTest calls in the same run
//   CPU             the host's application and media server, and this controller process
// and, measured in the same run on the same content after the session ended, the screen
// benchmark's stock GStreamer pipeline. The stand's ports are fixed, so it runs in a network
// namespace of its own:
//   scripts/netns-run build/dev/bench/remote_session_bench [--seconds N] [--moves M]
#include "ControllerStand.h"
#include "GstWebrtcReference.h"
#include "LocalStand.h"
#include "ScreenBenchFigures.h"
#include "ScreenStamp.h"
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using namespace tolvan;
using namespace tolvan::bench;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kHostRow = 270, kReferenceRow = 810;  // the two paths' moves, told apart by height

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

// Pointer moves alternating between two points of `row`, one every `interval`, each timed from
// `send` to the probe's MotionNotify, with the main loop running in between. The points are
// eighths of the width, so that their share of it is exact in a float.
std::vector<double> timeMoves(input::InputProbe &probe, int moves, int row, std::chrono::milliseconds interval,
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
                    if (e.kind == input::InputProbe::Event::Kind::motion && e.x == x && e.y == row) seen = e.seenAt;
                return seen.has_value();
            },
            2s);
        if (seen) ms.push_back(std::chrono::duration<double, std::milli>(*seen - sent).count());
        runFor(interval);
    }
    return ms;
}

void printRow(const char *name, const std::vector<double> &ms, double seconds, const char *extra) {
    const auto p = percentiles(ms);
    char rate[16] = "-";
    if (seconds > 0) std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(ms.size()) / seconds);
    std::printf("  %-40s %7zu %8s %7.1f %7.1f %7.1f  %s\n", name, ms.size(), rate, p.p50, p.p95, p.p99, extra);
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
        StampRecorder recorder;
        controller.frames->onFrame = [&recorder](const video::I420Frame &frame) {
            using Plane = video::I420Frame::Plane;
            recorder.shown(readStamp([&](int x, int y) {
                return frame.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * frame.stride(Plane::Y) + x] > 128;
            }));
        };
        async::runTask(controller.model->start(stand.userID()));
        if (!e2e::eventually([&] { return !controller.state().hostAvailability.value().online.empty(); }, 30s))
            throw std::runtime_error("the host is not listed as online");
        controller.model->connect();
        if (!e2e::eventually([&] { return controller.isConnected(); }, 90s))
            throw std::runtime_error("the controller did not connect");
        runFor(3s);  // the encoder's first key frames and rate settle

        // Glass to glass, with both sides' CPU over the same stretch.
        const pid_t self = getpid(), host = app->pid(), media = e2e::agentServerPid(home.path(), "livekit-server");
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

        // Input: the probe's window covers the desktop, so the content stands still meanwhile.
        ::kill(static_cast<pid_t>(content.processId()), SIGSTOP);  // our own child
        std::vector<double> inputMs, referenceMs;
        {
            input::InputProbe probe(xvfb.displayName());
            Display *bare = XOpenDisplay(xvfb.displayName().toUtf8().constData());
            if (!probe.isReady() || !bare)
                throw std::runtime_error("the probe or the reference connection did not open");
            const auto display = controller.state().activeDisplayID.value().value_or(0);
            inputMs = timeMoves(probe, moves, kHostRow, 20ms, [&](int x) {
                controller.model->sendInput(
                    protocol::RemoteInputEvent::PointerMove{static_cast<float>(x) / kWidth,
                                                            static_cast<float>(kHostRow) / kHeight, display},
                    false);
            });
            referenceMs = timeMoves(probe, moves, kReferenceRow, 20ms, [&](int x) {
                XTestFakeMotionEvent(bare, -1, x, kReferenceRow, CurrentTime);
                XFlush(bare);
            });
            XCloseDisplay(bare);
        }
        ::kill(static_cast<pid_t>(content.processId()), SIGCONT);
        async::runTask(controller.model->disconnect());

        // The stock pipeline on the same content, in the same run.
        StampRecorder gstRecorder;
        std::vector<double> gstMs;
        double gstCores = 0, gstSpan = 0;
        std::string why;
        {
            GstWebrtcReference gst(xvfb.displayName(), gstRecorder);
            if (!gst.start(why)) {
                std::fprintf(stderr, "remote_session_bench: the GStreamer pipeline did not start: %s\n", why.c_str());
            } else {
                gstRecorder.setRecording(true);
                for (int i = 0; i < 100 && gstRecorder.take().empty(); ++i) runFor(100ms);  // until it flows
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

        std::printf("remote session: desktop_content's 1920x1080 desktop at 30 Hz on Xvfb %s, %d s per system\n",
                    qPrintable(xvfb.displayName()), seconds);
        std::printf("\nglass to glass (ms)                          pictures frames/s  p50     p95     p99\n");
        char cpu[200];
        std::snprintf(cpu, sizeof cpu, "host app %.3f + media server %.3f cores, controller %.3f cores", hostCores,
                      mediaCores, controllerCores);
        printRow("tolvan session over the public route", sessionMs, span, cpu);
        std::snprintf(cpu, sizeof cpu, "both peers in one process: %.3f cores", gstCores);
        printRow("GStreamer webrtcbin on loopback (same run)", gstMs, gstSpan, gstMs.empty() ? why.c_str() : cpu);
        std::printf("  unreadable stamps: session %d, GStreamer %d\n", recorder.unreadable(), gstRecorder.unreadable());
        std::printf("\ninput, %d pointer moves one at a time (ms)     seen\n", moves);
        printRow("controller send -> host probe window", inputMs, 0, "room data, host injector, XTest thread");
        printRow("bare XTest call (same run)", referenceMs, 0, "the X server's own part");
        content.terminate();
        content.waitForFinished(5000);
        app->terminate();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "remote_session_bench: %s\n", e.what());
        return 1;
    }
}
