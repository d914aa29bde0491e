// The room server's added latency: one publisher sends a 1080p screen track (the H.264 encoder's
// frames, at its defaults, of a scrolling text window, 30 a second) to four subscribers through livekit-server, and each
// frame's time from the publisher's send to each subscriber's receipt is measured. In the same
// run, the same frames at the same pace go through a bare loopback WebSocket echo (Qt WebSockets,
// as the server uses): the time of two trips over loopback with nothing in between, the
// reference the room's figures are read against. A second livekit-server named on the command
// line (the previous build's) relays the same frames in the same run, for a comparison of builds.
// Port 7880 is fixed, so run it in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/room_relay_bench [frames] [reference livekit-server]
#include "httpd/testing/ServiceProcess.h"
#include "media/RoomClientMessage.h"
#include "media/RoomServerMessage.h"
#include "media/RoomVideoFrame.h"
#include "support/MediaServerRun.h"
#include "support/RawRoomSocket.h"
#include "support/TestTokens.h"
#include "DesktopPicture.h"
#include "video/H264Encoder.h"

#include <QCoreApplication>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace tolvan;
using namespace std::chrono_literals;
using mediaserver::testing::RawRoomSocket;
using Clock = std::chrono::steady_clock;

constexpr int kSubscribers = 4;
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Samples {
    std::mutex mutex;
    std::vector<double> ms;
    void add(double value) {
        const std::lock_guard lock(mutex);
        ms.push_back(value);
    }
    double percentile(double p) {
        const std::lock_guard lock(mutex);
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
    std::size_t size() {
        const std::lock_guard lock(mutex);
        return ms.size();
    }
};

// Reads video frames from `socket` until `expected` arrived, recording each one's age.
void collect(RawRoomSocket &socket, int expected, Samples &samples) {
    for (int received = 0; received < expected;) {
        const auto message = socket.read(5s);
        if (!message) return;
        if (!message->binary) continue;
        const auto frame = protocol::RoomVideoFrame::read(message->payload);
        samples.add(static_cast<double>(nowNs() - frame.timestampNs) / 1e6);
        ++received;
    }
}

// Sends every frame, stamped with the time it is sent, at 30 frames per second.
void pace(const std::vector<std::string> &payloads, const std::string &sid,
          const std::function<void(const std::string &)> &send) {
    auto next = Clock::now();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::this_thread::sleep_until(next);
        next += kFrameInterval;
        const protocol::RoomVideoFrame header{sid, i == 0, 1920, 1080, nowNs(), 0};
        send(header.writeHeader() + payloads[i]);
    }
}

// A bare WebSocket echo on its own thread.
class Echo : public QObject {
public:
    void start() {
        m_server = new QWebSocketServer(QStringLiteral("echo"), QWebSocketServer::NonSecureMode, this);
        m_server->listen(QHostAddress::LocalHost, 0);
        port = m_server->serverPort();
        connect(m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QWebSocket::binaryMessageReceived, socket, [socket](const QByteArray &message) {
                    socket->sendBinaryMessage(message);
                    socket->flush();
                });
            }
        });
    }
    std::atomic<quint16> port{0};

private:
    QWebSocketServer *m_server = nullptr;
};

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print(const char *name, Samples &samples) {
    std::printf("%-44s %6zu  p50 %7.3f ms  p95 %7.3f ms  p99 %7.3f ms\n", name, samples.size(), samples.percentile(0.50),
                samples.percentile(0.95), samples.percentile(0.99));
}

// Starts `executable` on port 7880, relays the frames through it from one publisher to four
// subscribers, and records each frame's age at each subscriber; the server's CPU seconds, or none
// when it did not start.
std::optional<double> relayThrough(const std::string &executable, const std::string &dir,
                                   const std::vector<std::string> &payloads, Samples &samples) {
    const int frames = static_cast<int>(payloads.size());
    const auto server = mediaserver::testing::startMediaServer(executable, dir);
    if (!server) {
        std::fprintf(stderr, "room_relay_bench: %s did not start (is port 7880 free?)\n", executable.c_str());
        return std::nullopt;
    }
    mediaserver::testing::TokenClaims claims;
    claims.identity = "host-1";
    RawRoomSocket publisher(7880);
    publisher.join(mediaserver::testing::signToken(claims));
    std::vector<std::unique_ptr<RawRoomSocket>> subscribers;
    for (int i = 0; i < kSubscribers; ++i) {
        claims.identity = "client-" + std::to_string(i + 1);
        subscribers.push_back(std::make_unique<RawRoomSocket>(7880));
        subscribers.back()->join(mediaserver::testing::signToken(claims));
    }
    const auto sid = publisher.publishScreenTrack();
    if (!sid) return std::nullopt;
    const double cpuBefore = cpuSeconds(server->pid());
    std::vector<std::thread> readers;
    for (auto &subscriber : subscribers) readers.emplace_back([&, s = subscriber.get()] { collect(*s, frames, samples); });
    pace(payloads, *sid, [&](const std::string &message) { publisher.sendBinary(message); });
    for (auto &reader : readers) reader.join();
    return cpuSeconds(server->pid()) - cpuBefore;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

    // The track: the encoder's frames of a changing 1080p picture.
    std::vector<std::string> payloads;
    std::size_t bytes = 0;
    {
        video::H264Encoder encoder({});
        for (int i = 0; i < frames; ++i) {
            const auto picture = bench::desktopPicture(i).withTimestamp(i * kFrameInterval.count());
            const auto encoded = encoder.encode(picture);
            payloads.emplace_back(encoded->data.begin(), encoded->data.end());
            bytes += encoded->data.size();
        }
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "room-relay-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(pattern.data());

    Samples relay;
    const auto serverCpu = relayThrough(TOLVAN_MEDIA_SERVER_EXECUTABLE, dir, payloads, relay);
    Samples previous;
    const std::string reference = argc > 2 ? argv[2] : "";
    const auto referenceCpu = reference.empty() ? std::optional<double>(0) : relayThrough(reference, dir, payloads, previous);
    std::filesystem::remove_all(dir);
    if (!serverCpu || !referenceCpu) return 1;

    Samples echoed;
    {
        QThread thread;
        Echo echo;
        echo.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(&echo, [&] { echo.start(); }, Qt::BlockingQueuedConnection);
        RawRoomSocket client(echo.port);
        std::thread reader([&] { collect(client, frames, echoed); });
        pace(payloads, "TR_echo", [&](const std::string &message) { client.sendBinary(message); });
        reader.join();
        QMetaObject::invokeMethod(&echo, [&] { qDeleteAll(echo.children()); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    std::printf("%d frames of 1920x1080 at 30 fps, %.1f KiB a frame on average (%.2f Mbit/s)\n", frames,
                static_cast<double>(bytes) / frames / 1024.0,
                static_cast<double>(bytes) * 8 / (frames / 30.0) / 1e6);
    print("room relay, publisher to each of 4 subscribers", relay);
    if (!reference.empty()) print("reference: the same relay by the named server", previous);
    print("reference: bare loopback WebSocket echo", echoed);
    std::printf("added by the room, p50: %.3f ms; server CPU %.3f ms a frame (%.1f %% of a core)\n",
                relay.percentile(0.5) - echoed.percentile(0.5), *serverCpu * 1000 / frames,
                *serverCpu / (frames / 30.0) * 100);
    if (!reference.empty()) {
        std::printf("added by the named server, p50: %.3f ms; its CPU %.3f ms a frame (%.1f %% of a core)\n",
                    previous.percentile(0.5) - echoed.percentile(0.5), *referenceCpu * 1000 / frames,
                    *referenceCpu / (frames / 30.0) * 100);
    }
    return 0;
}
