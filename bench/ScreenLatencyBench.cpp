// screen_latency_bench [--seconds N] [--rounds R] [--still-seconds M] [--systems room,direct,tunnel,vnc,gst,connect]
//                      [--subscribers K] [--codecs h264,vp8] [--size WIDTHxHEIGHT]
//
// The screen path end to end, beside its references, in one run on the same content: an Xvfb of
// its own shows desktop_content's 1920 x 1080 desktop (or one of --size) at 30 Hz, and each system in turn sends it
// to a receiver that reads the time stamp burned into every picture. It prints, per system, the
// latency from drawing to the decoded picture (p50 / p95 / p99), the pictures per second that
// arrived, the bits per second on the wire, and the sending side's CPU per picture and in total,
// while the window moves and while the screen stands still.
//
// Ours goes the product's way: X11 capture, FullDisplayCapturer, the room client's track (H.264,
// and VP8 beside it with --codecs h264,vp8),
// the room server (livekit-server of this build, on a loopback address of its own), and the
// room client of a viewer in a child process (this program with --viewer), which decodes and
// reads the stamp. Once more with K viewers for the server's relay, and once without the
// server (the encoder hands frames straight to a decoder) to show what the server adds. The
// direct tunnel's way (tunnel, root only): DirectScreenCapturer into a webrtcbin peer's H.264
// track, to a second peer in another network namespace that decodes it, both in this process.
//
// With connect (root only), each round also times a session's start to its first decoded picture,
// in stages: the direct route from the controller's tunnel connect() (signalling through the
// realtime database, ICE behind two NATs, the host's screen share), beside the room path from a
// viewer's room connect() (the host's track already published).
//
// The machine is shared, so its load drifts: the systems take turns, R rounds of N seconds each,
// and every figure pools its system's rounds. The still screen is measured in the first round.
#include "GstWebrtcReference.h"
#include "InProcessScreenRoom.h"
#include "DirectTunnelConnect.h"
#include "DirectTunnelScreen.h"
#include "ScreenBenchFigures.h"
#include "X11VncReference.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "hostsession/FullDisplayCapturer.h"
#include "httpd/testing/ServiceProcess.h"
#include "room/WebSocketRoom.h"
#include "support/TestTokens.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <fstream>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

using namespace tolvan;
using namespace tolvan::bench;

namespace {

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

std::uint32_t mainDisplayOf(capture::ScreenCapture &screen) {
    std::uint32_t mainId = 0;
    for (const auto &d : screen.displays()) {
        if (d.isMain) mainId = d.id;
    }
    return mainId;
}

// Bytes a process has read so far (all its reads; a viewer reads little but its socket).
std::uint64_t viewerBytes(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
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
    if (seconds <= 0) return -1;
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

using Rows = std::vector<std::pair<ScreenFigures, double>>;

// Pools a round's figures into the row of their system.
void addRound(Rows &rows, ScreenFigures f, double still) {
    for (auto &[row, rowStill] : rows) {
        if (row.name != f.name) continue;
        row.latenciesMs.insert(row.latenciesMs.end(), f.latenciesMs.begin(), f.latenciesMs.end());
        row.seconds += f.seconds;
        row.hostCpuSeconds += f.hostCpuSeconds;
        row.bytes += f.bytes;
        if (!f.note.empty() && f.note != row.note) row.note += " | " + f.note;
        if (rowStill < 0) rowStill = still;
        return;
    }
    rows.emplace_back(std::move(f), still);
}

void print(const Rows &rows) {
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

// --viewer URL TOKEN: joins the room, and for each picture of the first screen track prints
// "<monotonic us of rendering> <stamp age us>" on standard output, until standard input ends.
class StampPrinter final : public room::VideoRenderer {
public:
    void renderFrame(const video::I420Frame &frame) override {
        using Plane = video::I420Frame::Plane;
        const auto stamp = readStamp([&](int x, int y) {
            return frame.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * frame.stride(Plane::Y) + x] > 128;
        });
        if (!stamp || *stamp == m_last) return;
        m_last = *stamp;
        const auto now = monotonicMicros();
        std::printf("%lld %lld\n", static_cast<long long>(now), static_cast<long long>(stampAge(*stamp, now)));
        std::fflush(stdout);
    }

private:
    std::int64_t m_last = -1;
};

class SubscribeAll final : public room::RoomDelegate {
public:
    void roomDidSubscribeTrack(room::Room &, const room::RoomParticipant &,
                               const room::RemoteTrackPublication &publication) override {
        if (publication.track) publication.track->addRenderer(std::make_shared<StampPrinter>());
    }
};

int runViewer(const QString &url, const QString &token) {
    async::SystemClock clock;
    SubscribeAll delegate;
    room::WebSocketRoom room(clock);
    room.setDelegate(&delegate);
    async::runTask(room.connect({}, url, token));
    QSocketNotifier stdinClosed(0, QSocketNotifier::Read);
    QObject::connect(&stdinClosed, &QSocketNotifier::activated, QCoreApplication::instance(), [&] {
        char buffer[64];
        if (read(0, buffer, sizeof buffer) <= 0) QCoreApplication::quit();
    });
    QCoreApplication::exec();
    room.setDelegate(nullptr);
    async::runTask(room.disconnect());
    return 0;
}

// The room server of this build on 127.a.b.c:7880, an address of its own on loopback.
struct RoomServer {
    QTemporaryDir dir;
    std::string address;
    std::unique_ptr<httpd::testing::ServiceProcess> process;

    bool start() {
        auto *random = QRandomGenerator::global();
        address = "127." + std::to_string(100 + random->bounded(100)) + "." + std::to_string(1 + random->bounded(250)) +
                  "." + std::to_string(1 + random->bounded(250));
        const std::string keyFile = dir.filePath("keys").toStdString();
        std::ofstream(keyFile) << mediaserver::testing::keyFileText();
        ::chmod(keyFile.c_str(), 0600);
        process = std::make_unique<httpd::testing::ServiceProcess>(
            (QCoreApplication::applicationDirPath() + "/../services/media-server/livekit-server").toStdString(),
            std::vector<std::string>{"--bind", address, "--node-ip", address, "--key-file", keyFile, "--config-body",
                                     R"({"rtc":{"tcp_port":57881}})"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        return process->waitUntilListening() == 7880;
    }
    QString url() const { return QString::fromStdString("ws://" + address + ":7880"); }
    static QString token(const std::string &identity) {
        mediaserver::testing::TokenClaims claims;
        claims.identity = identity;
        return QString::fromStdString(mediaserver::testing::signToken(claims));
    }
};

// A viewer child process and the samples it printed.
struct Viewer {
    QProcess process;
    std::vector<std::pair<std::int64_t, double>> samples;  // render time (us), latency (ms)
    void start(const QString &url, const QString &token) {
        process.setProgram(QCoreApplication::applicationFilePath());
        process.setArguments({"--viewer", url, token});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) {
                long long at = 0, age = 0;
                if (std::sscanf(process.readLine().constData(), "%lld %lld", &at, &age) == 2) {
                    samples.emplace_back(at, static_cast<double>(age) / 1000.0);
                }
            }
        });
        process.start();
        process.waitForStarted(5000);
    }
    std::vector<double> between(std::int64_t from, std::int64_t to) const {
        std::vector<double> out;
        for (const auto &[at, ms] : samples) {
            if (at >= from && at < to) out.push_back(ms);
        }
        return out;
    }
    ~Viewer() {
        process.closeWriteChannel();  // the viewer leaves when its input ends
        if (!process.waitForFinished(5000)) process.kill();
    }
};

// The room path with `subscribers` viewers: figures of the first viewer, the p50 of every
// viewer in the note, the room server's cores in another note.
ScreenFigures measureRoom(const QString &display, QProcess &content, video::VideoCodec codec, int subscribers,
                          double seconds, double stillSeconds, double &still) {
    ScreenFigures f;
    f.name = "tolvan " + std::string(video::nameOf(codec)) + " through the room server, " + std::to_string(subscribers) +
             " viewer" + (subscribers > 1 ? "s" : "");
    RoomServer server;
    if (!server.start()) {
        f.note = "the room server did not start";
        return f;
    }
    async::SystemClock clock;
    room::WebSocketRoom::Options options;
    options.encoder.codec = codec;
    room::WebSocketRoom host(clock, options);
    async::runTask(host.connect({}, server.url(), RoomServer::token("host-1")));
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < subscribers; ++i) {
        viewers.push_back(std::make_unique<Viewer>());
        viewers.back()->start(server.url(), RoomServer::token("client-" + std::to_string(i + 1)));
    }
    while (host.remoteParticipants().size() < static_cast<std::size_t>(subscribers)) runFor(0.05);

    capture::X11ScreenCapture screen(display);
    hostsession::FullDisplayCapturer capturer(screen, host, clock);
    const auto track = async::runTask(capturer.start({}, mainDisplayOf(screen)));
    const auto publication = async::runTask(host.publishTrack({}, track));
    runFor(2);

    const pid_t self = getpid();
    const double cpu0 = processCpuSeconds(self), server0 = processCpuSeconds(server.process->pid());
    const auto read0 = viewerBytes(viewers[0]->process.processId());
    const auto t0 = std::chrono::steady_clock::now();
    const auto from = monotonicMicros();
    runFor(seconds);
    const auto to = monotonicMicros();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.hostCpuSeconds = processCpuSeconds(self) - cpu0;
    const double serverCores = (processCpuSeconds(server.process->pid()) - server0) / f.seconds;
    f.bytes = viewerBytes(viewers[0]->process.processId()) - read0;
    runFor(0.5);  // the last samples of the window come through the pipe
    f.latenciesMs = viewers[0]->between(from, to);
    char line[160];
    std::snprintf(line, sizeof line, "room server %.3f cores; Mbit/s = what the first viewer read; p50 per viewer:",
                  serverCores);
    f.note = line;
    for (const auto &v : viewers) {
        ScreenFigures one;
        one.latenciesMs = v->between(from, to);
        std::snprintf(line, sizeof line, " %.1f ms (%zu pictures)", one.percentile(50), one.latenciesMs.size());
        f.note += line;
    }
    still = subscribers == 1 ? stillCores(content, stillSeconds, [&] { return processCpuSeconds(self); }) : -1;
    async::runTask(capturer.stop());
    async::runTask(host.unpublishTrack(publication));
    async::runTask(host.disconnect());
    return f;
}

// Notes when its first picture was decoded, on the track's render thread, and wakes the main loop.
class FirstPicture final : public room::VideoRenderer, public room::RoomDelegate {
public:
    void renderFrame(const video::I420Frame &) override {
        if (m_seen.exchange(true)) return;
        m_at = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
    void roomDidSubscribeTrack(room::Room &, const room::RoomParticipant &,
                               const room::RemoteTrackPublication &publication) override {
        if (!publication.track || m_subscribedAt) return;
        m_subscribedAt = std::chrono::steady_clock::now();
        publication.track->addRenderer(m_self.lock());
    }
    std::weak_ptr<FirstPicture> m_self;
    std::optional<std::chrono::steady_clock::time_point> m_subscribedAt;
    std::atomic<bool> m_seen{false};
    std::chrono::steady_clock::time_point m_at;
};

// The room path's connect time: milliseconds from a viewer's room connect() to the end of each
// stage, the host connected and publishing the main display's track before.
bool measureRoomConnect(const QString &display, std::vector<std::pair<std::string, double>> &stages,
                        std::string &why) {
    RoomServer server;
    if (!server.start()) {
        why = "the room server did not start";
        return false;
    }
    async::SystemClock clock;
    room::WebSocketRoom host(clock);
    async::runTask(host.connect({}, server.url(), RoomServer::token("host-1")));
    capture::X11ScreenCapture screen(display);
    hostsession::FullDisplayCapturer capturer(screen, host, clock);
    const auto track = async::runTask(capturer.start({}, mainDisplayOf(screen)));
    const auto publication = async::runTask(host.publishTrack({}, track));

    auto first = std::make_shared<FirstPicture>();
    first->m_self = first;
    room::WebSocketRoom viewer(clock);
    viewer.setDelegate(first.get());
    const auto t0 = std::chrono::steady_clock::now();
    const auto ms = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - t0).count();
    };
    async::runTask(viewer.connect({}, server.url(), RoomServer::token("client-1")));
    stages.emplace_back("joined the room (connect() returned)", ms(std::chrono::steady_clock::now()));
    async::runUntil([&] { return first->m_subscribedAt.has_value(); });
    stages.emplace_back("the host's track subscribed", ms(*first->m_subscribedAt));
    async::runUntil([&] { return first->m_seen.load(); });
    stages.emplace_back("the first picture decoded", ms(first->m_at));

    viewer.setDelegate(nullptr);
    async::runTask(viewer.disconnect());
    async::runTask(capturer.stop());
    async::runTask(host.unpublishTrack(publication));
    async::runTask(host.disconnect());
    return true;
}

using Stages = std::vector<std::pair<std::string, double>>;

// Each stage's median over the rounds, the stages of the first round naming them.
void printConnect(const char *name, const std::vector<Stages> &rounds) {
    if (rounds.empty()) return;
    std::printf("\nconnect time, %s (median of %zu rounds, ms from connect()):\n", name, rounds.size());
    for (std::size_t i = 0; i < rounds.front().size(); ++i) {
        std::vector<double> values;
        for (const auto &r : rounds) {
            if (i < r.size()) values.push_back(r[i].second);
        }
        std::sort(values.begin(), values.end());
        std::printf("  %9.1f  %s\n", values[values.size() / 2], rounds.front()[i].first.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--viewer") return runViewer(argv[2], argv[3]);
    double seconds = 10, stillSecondsFirst = 5;
    int subscribers = 4, rounds = 3;
    QString systems = "room,direct,tunnel,vnc,gst,connect";
    QString codecNames = "h264";
    QSize size(1920, 1080);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--still-seconds") stillSecondsFirst = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--systems") systems = argv[i + 1];
        if (std::string(argv[i]) == "--subscribers") subscribers = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--codecs") codecNames = argv[i + 1];
        if (std::string(argv[i]) == "--size") {
            const QStringList parts = QString(argv[i + 1]).split('x');
            if (parts.size() == 2) size = QSize(parts[0].toInt(), parts[1].toInt());
        }
    }
    std::vector<video::VideoCodec> codecs;
    for (const auto &name : codecNames.split(',')) {
        const auto codec = video::codecNamed(name.toStdString());
        if (!codec) {
            std::fprintf(stderr, "screen_latency_bench: no codec %s\n", qPrintable(name));
            return 1;
        }
        codecs.push_back(*codec);
    }
    const QStringList wanted = systems.split(',');

    capture::XvfbServer xvfb(size);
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
    std::printf("screen latency: a %dx%d desktop with a moving, scrolling text window at 30 Hz on Xvfb %s; "
                "%d rounds of %.0f s per system, %.0f s of still screen\n",
                size.width(), size.height(), qPrintable(xvfb.displayName()), rounds, seconds, stillSecondsFirst);
    Rows rows;
    std::vector<Stages> roomConnects, directConnects;
    const pid_t self = getpid();
    for (int round = 0; round < rounds; ++round) {
        const double stillSeconds = round == 0 ? stillSecondsFirst : 0;

        if (wanted.contains("connect")) {
            Stages room, direct;
            std::string why;
            if (measureRoomConnect(xvfb.displayName(), room, why)) roomConnects.push_back(std::move(room));
            else std::fprintf(stderr, "screen_latency_bench: the room path's connect failed: %s\n", why.c_str());
            why.clear();
            if (measureDirectConnect(xvfb.displayName(), direct, why)) directConnects.push_back(std::move(direct));
            else std::fprintf(stderr, "screen_latency_bench: the direct route's connect failed: %s\n", why.c_str());
        }

        for (const auto codec : wanted.contains("room") ? codecs : std::vector<video::VideoCodec>{}) {
            double still = -1;
            auto one = measureRoom(xvfb.displayName(), content, codec, 1, seconds, stillSeconds, still);
            addRound(rows, std::move(one), still);
            if (subscribers > 1) {
                auto many = measureRoom(xvfb.displayName(), content, codec, subscribers, seconds, 0, still);
                addRound(rows, std::move(many), -1);
            }
        }

        // Ours without the server: X11 capture -> FullDisplayCapturer -> encoder thread -> decoder thread.
        for (const auto codec : wanted.contains("direct") ? codecs : std::vector<video::VideoCodec>{}) {
            StampRecorder recorder;
            InProcessScreenRoom room(video::VideoEncoderSettings{.codec = codec}, recorder);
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
            auto f = measure("tolvan " + std::string(video::nameOf(codec)) + " without the room server", recorder, seconds, hostCpu,
                             [&] { return room.encodedBytes(); });
            f.note = "in one process; the decoder thread's CPU is not counted as the host's";
            const double still = stillCores(content, stillSeconds, hostCpu);
            async::runTask(capturer.stop());
            addRound(rows, std::move(f), still);
        }

        if (wanted.contains("tunnel")) {
            StampRecorder recorder;
            DirectTunnelScreen tunnel(recorder);
            std::string why;
            if (!tunnel.start(xvfb.displayName(), why)) {
                std::fprintf(stderr, "screen_latency_bench: the direct tunnel did not start: %s\n", why.c_str());
            } else {
                recorder.setRecording(true);
                for (int i = 0; i < 100 && recorder.take().empty(); ++i) runFor(0.1);  // until it flows
                runFor(1);
                const auto hostCpu = [&] { return processCpuSeconds(self); };
                auto f = measure("tolvan h264 over the direct tunnel", recorder, seconds, hostCpu,
                                 [&] { return tunnel.bytesSent(); });
                f.note = "webrtcbin peers in two namespaces of one process; cores count both peers";
                const double still = stillCores(content, stillSeconds, hostCpu);
                tunnel.stop();
                addRound(rows, std::move(f), still);
            }
        }

        const QStringList tuned = X11VncServer::tuned();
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
            addRound(rows, std::move(f), still);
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
                addRound(rows, std::move(f), -1);
            }
        }
    }

    print(rows);
    printConnect("the room path (a viewer joins the host's room)", roomConnects);
    printConnect("the direct route (the controller's tunnel, behind two NATs)", directConnects);
    content.terminate();
    content.waitForFinished(5000);
    return 0;
}
