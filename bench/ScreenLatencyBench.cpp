// screen_latency_bench [--seconds N] [--still-seconds M] [--systems tolvan,vnc,gst]
//
// The screen path end to end, beside its references, in one run on the same content: an Xvfb of
// its own shows desktop_content's 1920 x 1080 desktop at 30 Hz, and each system in turn sends it
// to a receiver that reads the time stamp burned into every picture. It prints, per system, the
// latency from drawing to the decoded picture (p50 / p95 / p99), the pictures per second that
// arrived, the bits per second on the wire, and the sending side's CPU per picture and in total,
// while the window moves and while the screen stands still.
#include "GstWebrtcReference.h"
#include "InProcessScreenRoom.h"
#include "ScreenBenchFigures.h"
#include "X11VncReference.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "hostsession/FullDisplayCapturer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>

using namespace tolvan;
using namespace tolvan::bench;

namespace {

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// Measures one system over `seconds`: `hostCpu` reads its sending side's CPU seconds so far,
// `bytes` what it has put on the wire so far.
ScreenFigures measure(std::string name, StampRecorder &recorder, double seconds, const std::function<double()> &hostCpu,
                      const std::function<std::uint64_t()> &bytes) {
    ScreenFigures f;
    f.name = std::move(name);
    recorder.take();
    recorder.setRecording(true);
    const double cpu0 = hostCpu();
    const std::uint64_t bytes0 = bytes();
    const auto t0 = std::chrono::steady_clock::now();
    runFor(seconds);
    f.hostCpuSeconds = hostCpu() - cpu0;
    f.bytes = bytes() - bytes0;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    recorder.setRecording(false);
    f.latenciesMs = recorder.take();
    return f;
}

// The sending side's CPU over `seconds` of a still screen, in cores.
double stillCores(QProcess &content, double seconds, const std::function<double()> &hostCpu) {
    kill(static_cast<pid_t>(content.processId()), SIGSTOP);  // our own child
    runFor(1.5);  // what was on its way arrives
    const double cpu0 = hostCpu();
    const auto t0 = std::chrono::steady_clock::now();
    runFor(seconds);
    const double cores = (hostCpu() - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(static_cast<pid_t>(content.processId()), SIGCONT);
    runFor(1);
    return cores;
}

void print(const std::vector<std::pair<ScreenFigures, double>> &rows) {
    std::printf("\n%-44s %8s %7s %7s %7s %8s %8s %9s %9s\n", "system", "frames/s", "p50 ms", "p95 ms", "p99 ms",
                "Mbit/s", "cores", "ms/frame", "still");
    for (const auto &[f, still] : rows) {
        std::printf("%-44s %8.1f %7.1f %7.1f %7.1f %8.2f %8.3f %9.2f %9.4f\n", f.name.c_str(), f.fps(), f.percentile(50),
                    f.percentile(95), f.percentile(99), f.mbitPerSecond(), f.cores(), f.cpuMsPerFrame(), still);
    }
    for (const auto &[f, still] : rows) {
        if (!f.note.empty()) std::printf("  %s: %s\n", f.name.c_str(), f.note.c_str());
    }
    std::printf("cores, ms/frame: the sending side's CPU while the window moves; still: its cores on a still screen "
                "(a negative value: not measured)\n");
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    double seconds = 10, stillSeconds = 5;
    QString systems = "tolvan,vnc,gst";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--still-seconds") stillSeconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--systems") systems = argv[i + 1];
    }
    const QStringList wanted = systems.split(',');

    capture::XvfbServer xvfb(QSize(1920, 1080));
    if (!xvfb.isRunning()) {
        std::fprintf(stderr, "screen_latency_bench: Xvfb did not start\n");
        return 1;
    }
    QProcess content;
    content.setProgram(QCoreApplication::applicationDirPath() + "/desktop_content");
    content.setArguments({xvfb.displayName()});
    content.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    content.start();
    if (!content.waitForStarted(5000)) {
        std::fprintf(stderr, "screen_latency_bench: desktop_content did not start\n");
        return 1;
    }
    runFor(2);
    std::printf("screen latency: a 1920x1080 desktop with a moving, scrolling text window at 30 Hz on Xvfb %s; "
                "%.0f s per system, %.0f s of still screen\n",
                qPrintable(xvfb.displayName()), seconds, stillSeconds);
    std::vector<std::pair<ScreenFigures, double>> rows;
    const pid_t self = getpid();

    if (wanted.contains("tolvan")) {  // Ours: X11 capture -> FullDisplayCapturer -> VP8 encoder thread -> decoder thread.
        StampRecorder recorder;
        InProcessScreenRoom room(video::Vp8Encoder::Settings{}, recorder);
        capture::X11ScreenCapture screen(xvfb.displayName());
        async::SystemClock clock;
        hostsession::FullDisplayCapturer capturer(screen, room, clock);
        std::uint32_t mainId = 0;
        for (const auto &d : screen.displays()) {
            if (d.isMain) mainId = d.id;
        }
        async::runTask(capturer.start({}, mainId));
        runFor(1);
        const auto hostCpu = [&] { return processCpuSeconds(self) - room.decoderCpuSeconds(); };
        auto f = measure("tolvan: capture, VP8, decode (no room server)", recorder, seconds, hostCpu,
                         [&] { return room.encodedBytes(); });
        f.note = "in one process; the decoder thread's CPU is not counted as the host's";
        const double still = stillCores(content, stillSeconds, hostCpu);
        async::runTask(capturer.stop());
        rows.emplace_back(std::move(f), still);
    }

    const QStringList tuned{"-xd_area", "0", "-wait", "1", "-defer", "1", "-nonap", "-nowf"};
    for (const auto &[name, tuning] : wanted.contains("vnc") ? std::vector<std::pair<std::string, QStringList>>{std::pair{std::string("x11vnc tuned -> libvncclient"), tuned},
                                      std::pair{std::string("x11vnc defaults -> libvncclient"), QStringList{}}}
                                                             : std::vector<std::pair<std::string, QStringList>>{}) {
        StampRecorder recorder;
        X11VncReference vnc(xvfb.displayName(), tuning, recorder);
        if (!vnc.start()) {
            std::fprintf(stderr, "screen_latency_bench: %s did not start\n", name.c_str());
            continue;
        }
        runFor(2);
        const auto pid = static_cast<pid_t>(vnc.serverPid());
        const auto hostCpu = [&] { return processCpuSeconds(pid); };
        auto f = measure(name, recorder, seconds, hostCpu, [&] { return vnc.bytesReceived(); });
        const double still = tuning.isEmpty() ? -1 : stillCores(content, stillSeconds, hostCpu);
        rows.emplace_back(std::move(f), still);
    }

    if (wanted.contains("gst")) {
        StampRecorder recorder;
        GstWebrtcReference gst(xvfb.displayName(), recorder);
        std::string why;
        if (!gst.start(why)) {
            std::fprintf(stderr, "screen_latency_bench: the GStreamer pipeline did not start: %s\n", why.c_str());
        } else {
            recorder.setRecording(true);
            for (int i = 0; i < 100 && recorder.take().empty(); ++i) runFor(0.1);  // until it flows
            runFor(2);
            const auto hostCpu = [&] { return processCpuSeconds(self); };
            auto f = measure("GStreamer webrtcbin on loopback", recorder, seconds, hostCpu, [&] { return gst.bytesSent(); });
            f.note = "cores count both peers of the one process; candidates: " +
                     std::to_string(gst.offeredCandidates()) + " on 127.0.0.1 exchanged, " +
                     std::to_string(gst.droppedCandidates()) + " others dropped";
            rows.emplace_back(std::move(f), -1);
        }
    }

    print(rows);
    content.terminate();
    content.waitForFinished(5000);
    return 0;
}
