#include "tunnel/DirectScreenCapturer.h"

#include "core/JsonCodec.h"
#include "media/RoomVideoFrame.h"
#include "room/VideoTrackEncoder.h"
#include "tunnel/DirectPeerTunnelError.h"

#include <algorithm>
#include <exception>
#include <string_view>

namespace tolvan::tunnel {

namespace {

constexpr auto kMinimumFrameInterval = std::chrono::nanoseconds(std::chrono::seconds(1)) / 30;
// The encoder's frames carry this track id; only the tunnel's one track sees them.
constexpr const char *kEncoderTrack = "direct-screen";

}  // namespace

std::shared_ptr<webrtc::VideoTrackSender> DirectScreenCapturer::addScreenTrack(webrtc::PeerConnection &peer) {
    return peer.addVideoTrack(kTrackName);
}

DirectScreenCapturer::DirectScreenCapturer(std::shared_ptr<webrtc::VideoTrackSender> videoSource,
                                           capture::ScreenCapture &screen, async::Clock &clock,
                                           StoppedOnItsOwn stoppedOnItsOwn, video::VideoEncoderSettings settings)
    : m_source(std::move(videoSource)),
      m_screen(screen),
      m_clock(clock),
      m_stoppedOnItsOwn(std::move(stoppedOnItsOwn)),
      m_settings(settings),
      m_capture(clock, std::chrono::milliseconds(kKeepaliveInterval) / 4, [this] { resendIfStill(); }) {}

DirectScreenCapturer::~DirectScreenCapturer() {
    release();
}

QCoro::Task<> DirectScreenCapturer::start(std::stop_token stop, std::uint32_t displayID) {
    const auto displays = m_screen.displays();
    if (std::none_of(displays.begin(), displays.end(),
                     [&](const capture::DisplayInfo &d) { return d.id == displayID; })) {
        throw DirectPeerTunnelError(DirectPeerTunnelError::Case::displayUnavailable);
    }

    // The encoder is in place before the capture starts, since pictures may come at once.
    m_encoder = std::make_shared<room::VideoTrackEncoder>(this, m_settings);
    m_encoder->bind(kEncoderTrack, [source = m_source](QByteArray message) {
        const std::string_view bytes(message.constData(), static_cast<std::size_t>(message.size()));
        protocol::RoomVideoFrame header;
        try {
            header = protocol::RoomVideoFrame::read(bytes);
        } catch (const protocol::DecodingError &) {
            return;  // beyond what one frame may hold: the receiver asks for a keyframe
        }
        video::EncodedVideoFrame frame;
        frame.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header.payloadOffset), bytes.end());
        frame.keyframe = header.keyframe;
        frame.width = header.width;
        frame.height = header.height;
        frame.timestampNs = header.timestampNs;
        source->send(frame);
    });
    m_source->setKeyframeRequestHandler([encoder = std::weak_ptr(m_encoder)] {
        if (const auto alive = encoder.lock()) alive->requestKeyframe();
    });

    capture::CaptureOptions options;
    options.minimumInterval = kMinimumFrameInterval;
    options.showsCursor = true;
    // Pictures come through the main loop: the track's sender is fed from there.
    capture::CaptureHandlers handlers{
        [this](video::I420Frame frame) { onFrame(frame); }, [this] { onStoppedOnItsOwn(); }, {}};
    try {
        co_await m_capture.start(m_screen, displayID, options, std::move(handlers), stop);
    } catch (...) {
        release();  // the slot left nothing running
        throw;
    }
}

QCoro::Task<> DirectScreenCapturer::stop() {
    co_await m_capture.stop();
    release();
}

void DirectScreenCapturer::onFrame(const video::I420Frame &frame) {
    if (!m_encoder || frame.isNull()) return;
    m_lastFrame = frame;
    m_lastSentAt = m_clock.uptime();
    m_encoder->capture(frame, uptimeNs());
}

void DirectScreenCapturer::onStoppedOnItsOwn() {
    m_capture.forget();
    release();
    if (m_stoppedOnItsOwn) m_stoppedOnItsOwn();
}

void DirectScreenCapturer::release() {
    m_source->setKeyframeRequestHandler(nullptr);
    if (m_encoder) m_encoder->unbind();
    m_encoder.reset();
    m_lastFrame = {};
}

void DirectScreenCapturer::resendIfStill() {
    // A second after the last picture that went out, on a tick a quarter of that: the gaps of a
    // still screen stay under 1.25 s, which the controller tells from a screen that stopped.
    if (m_encoder && !m_lastFrame.isNull() && m_clock.uptime() - m_lastSentAt >= kKeepaliveInterval) {
        m_lastSentAt = m_clock.uptime();
        m_encoder->capture(m_lastFrame, uptimeNs());
    }
}

std::int64_t DirectScreenCapturer::uptimeNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.uptime()).count();
}

}  // namespace tolvan::tunnel
