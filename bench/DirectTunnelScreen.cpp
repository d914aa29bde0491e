#include "DirectTunnelScreen.h"

#include "ScreenStamp.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "room/VideoRenderer.h"
#include "tunnel/DirectScreenCapturer.h"
#include "webrtc/testing/NamespacePeers.h"

namespace tolvan::bench {

namespace {

// Counts what goes to the track on its way.
class CountingSender final : public webrtc::VideoTrackSender {
public:
    CountingSender(std::shared_ptr<webrtc::VideoTrackSender> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes)
        : m_inner(std::move(inner)), m_bytes(std::move(bytes)) {}
    std::string name() const override { return m_inner->name(); }
    bool send(const video::EncodedVideoFrame &frame) override {
        *m_bytes += frame.data.size();
        return m_inner->send(frame);
    }
    void setKeyframeRequestHandler(KeyframeRequest handler) override {
        m_inner->setKeyframeRequestHandler(std::move(handler));
    }

private:
    std::shared_ptr<webrtc::VideoTrackSender> m_inner;
    std::shared_ptr<std::atomic<std::uint64_t>> m_bytes;
};

class StampReader final : public room::VideoRenderer {
public:
    explicit StampReader(StampRecorder &recorder) : m_recorder(recorder) {}
    void renderFrame(const video::I420Frame &frame) override {
        using Plane = video::I420Frame::Plane;
        m_recorder.shown(readStamp([&](int x, int y) {
            return frame.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * frame.stride(Plane::Y) + x] > 128;
        }));
    }

private:
    StampRecorder &m_recorder;
};

}  // namespace

struct DirectTunnelScreen::Parts {
    std::unique_ptr<webrtc::NamespacePeers> peers;
    std::shared_ptr<webrtc::VideoTrackSender> sender;
    std::unique_ptr<capture::X11ScreenCapture> screen;
    async::SystemClock clock;
    std::unique_ptr<tunnel::DirectScreenCapturer> capturer;
};

DirectTunnelScreen::DirectTunnelScreen(StampRecorder &recorder) : m_recorder(recorder) {}

DirectTunnelScreen::~DirectTunnelScreen() {
    stop();
}

bool DirectTunnelScreen::start(const QString &display, std::string &why) {
    auto parts = std::make_unique<Parts>();
    parts->peers = webrtc::NamespacePeers::make(why);
    if (!parts->peers) return false;
    parts->peers->host.prepare = [&](webrtc::PeerConnection &peer) {
        parts->sender = tunnel::DirectScreenCapturer::addScreenTrack(peer);
    };
    try {
        async::runTask(parts->peers->negotiate("tolvan-remote-direct-v1"));
    } catch (const webrtc::WebRtcError &e) {
        why = e.what();
        return false;
    }
    if (!parts->sender) {
        why = "no video track";
        return false;
    }
    parts->screen = std::make_unique<capture::X11ScreenCapture>(display);
    std::uint32_t mainId = 0;
    for (const auto &d : parts->screen->displays()) {
        if (d.isMain) mainId = d.id;
    }
    parts->capturer = std::make_unique<tunnel::DirectScreenCapturer>(
        std::make_shared<CountingSender>(parts->sender, m_bytes), *parts->screen, parts->clock, [] {});
    async::runTask(parts->capturer->start({}, mainId));
    auto reader = std::make_shared<StampReader>(m_recorder);
    async::runUntil([&] {
        const auto track = parts->peers->controller.peer->remoteVideoTrack();
        if (track) track->addRenderer(reader);
        return track != nullptr;
    });
    m_parts = std::move(parts);
    return true;
}

void DirectTunnelScreen::stop() {
    if (!m_parts) return;
    async::runTask(m_parts->capturer->stop());
    m_parts.reset();
}

}  // namespace tolvan::bench
