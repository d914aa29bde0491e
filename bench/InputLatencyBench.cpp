// Remote input's latency on the host: pointer moves at 120 a second, each from the moment the
// room client hands over its message (the JSON envelope, as it arrives on "control.reliable") through
// decoding, the injector and the XTest poster's thread to the moment a window of the probe
// client sees its MotionNotify. In the same run, interleaved with them, the same moves posted
// with a bare XTest call straight from the benchmark's thread: the X server's own part, the
// reference the figures are read against. Starts an Xvfb of its own:
//   build/<preset>/bench/input_latency_bench [events]
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "core/JsonCodec.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteInputEvent.h"
#include "hostsession/SystemInputInjector.h"
#include "input/XTestEventPoster.h"
#include "input/testing/InputProbe.h"

#include <QByteArray>
#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 120);
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kHostRow = 270, kReferenceRow = 810;  // the two paths' moves, told apart by height

struct Figures {
    double p50, p99;
};

Figures percentiles(std::vector<double> ms) {
    std::ranges::sort(ms);
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int events = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1200;

    capture::XvfbServer server{QSize(kWidth, kHeight)};
    if (!server.isRunning()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    server.setMonitor("bench", QRect(0, 0, kWidth, kHeight), true);
    const auto displays = capture::X11ScreenCapture(server.displayName()).displays();
    const std::uint32_t displayID = displays.at(0).id;
    input::InputProbe probe(server.displayName());
    input::XTestEventPoster poster(server.displayName());
    hostsession::SystemInputInjector injector(poster);
    Display *bare = XOpenDisplay(server.displayName().toUtf8().constData());
    if (!probe.isReady() || !bare) {
        std::fprintf(stderr, "the probe or the reference connection did not open\n");
        return 1;
    }
    poster.sync();

    // The messages as the room client hands them over, made before the clock runs.
    std::vector<QByteArray> messages;
    const auto session = protocol::Uuid::random();
    for (int i = 0; i < events; ++i) {
        const float x = static_cast<float>((i % 2 ? 100 : 1800)) / kWidth;
        const protocol::MessageEnvelope<protocol::RemoteInputEvent> envelope{
            1, session, static_cast<std::uint64_t>(i + 1), 0,
            protocol::RemoteInputEvent::PointerMove{x, static_cast<float>(kHostRow) / kHeight, displayID}};
        messages.push_back(QByteArray::fromStdString(protocol::dumpJson(protocol::encode(envelope))));
    }

    std::vector<Clock::time_point> hostSent, referenceSent;
    const auto start = Clock::now() + 100ms;
    for (int i = 0; i < events; ++i) {
        std::this_thread::sleep_until(start + i * kInterval);
        hostSent.push_back(Clock::now());
        const auto &data = messages[static_cast<std::size_t>(i)];
        const auto envelope = protocol::decode<protocol::MessageEnvelope<protocol::RemoteInputEvent>>(
            protocol::parseJson(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))), {});
        injector.inject(envelope.payload, displayID);

        std::this_thread::sleep_until(start + i * kInterval + kInterval / 2);
        referenceSent.push_back(Clock::now());
        XTestFakeMotionEvent(bare, -1, i % 2 ? 100 : 1800, kReferenceRow, CurrentTime);
        XFlush(bare);
    }
    if (!probe.waitFor(static_cast<std::size_t>(2 * events), 10s)) std::fprintf(stderr, "some moves never arrived\n");
    poster.sync();
    XSync(bare, False);

    std::vector<double> hostMs, referenceMs;
    for (const auto &e : probe.take()) {
        if (e.kind != input::InputProbe::Event::Kind::motion) continue;
        auto &sent = e.y == kHostRow ? hostSent : referenceSent;
        auto &ms = e.y == kHostRow ? hostMs : referenceMs;
        if (ms.size() < sent.size()) ms.push_back(std::chrono::duration<double, std::milli>(e.seenAt - sent[ms.size()]).count());
    }
    XCloseDisplay(bare);
    if (hostMs.size() != hostSent.size() || referenceMs.size() != referenceSent.size()) {
        std::fprintf(stderr, "moves seen: %zu of %zu, reference %zu of %zu\n", hostMs.size(), hostSent.size(),
                     referenceMs.size(), referenceSent.size());
        return 1;
    }
    const auto host = percentiles(hostMs);
    const auto reference = percentiles(referenceMs);
    std::printf("remote input, %d pointer moves at 120/s, message to probe window (ms):\n", events);
    std::printf("  host path (decode, injector, XTest thread)  p50 %.3f  p99 %.3f\n", host.p50, host.p99);
    std::printf("  reference (bare XTest call, same run)       p50 %.3f  p99 %.3f\n", reference.p50, reference.p99);
    return 0;
}
