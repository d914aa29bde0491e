#pragma once
#include "video/VideoEncoder.h"

#include <atomic>
#include <memory>
#include <optional>

namespace tolvan::video {

// libvpx's VP8 encoder in real-time mode, for screen content: one thread, no lag frames (each
// picture comes out of the call that took it in), constant bit rate without dropped frames, and
// keyframes only on request (the first picture and a picture after a size change are keyframes
// too).
//
// encode() runs on one thread at a time (the caller's encoding thread); requestKeyframe() may be
// called from any thread.
class Vp8Encoder final : public VideoEncoder {
public:
    struct Settings {
        int targetBitrateKbps = 2000;
        int cpuUsed = 12;              // libvpx's speed step: 10 to 12 suit real time, 16 is fastest
        int maxIntraBitratePercent = 600;  // a keyframe's size at most this share of a frame's budget
        int minQuantizer = 4;
        int maxQuantizer = 56;
        int nominalFps = 30;           // the frame time that rate control assumes for the first frame
    };

    // Throws VideoCodecError(invalidSettings) for a setting out of range. The encoder itself is
    // made with the first picture, whose size it takes.
    explicit Vp8Encoder(Settings settings);
    ~Vp8Encoder() override;
    Vp8Encoder(const Vp8Encoder &) = delete;
    Vp8Encoder &operator=(const Vp8Encoder &) = delete;

    // Encodes one picture, as a keyframe when one was requested or `forceKeyframe`. The
    // timestamps must rise (a repeated or earlier one is moved just past the last). Throws
    // VideoCodecError(encoderFailed); none when libvpx produced no frame.
    std::optional<EncodedVideoFrame> encode(const I420Frame &picture, bool forceKeyframe = false) override;
    // The next picture becomes a keyframe.
    void requestKeyframe() override { m_keyframeRequested.store(true); }
    VideoCodec codec() const override { return VideoCodec::vp8; }

    const Settings &settings() const { return m_settings; }

private:
    struct Codec;
    void open(int width, int height);

    Settings m_settings;
    std::unique_ptr<Codec> m_codec;
    std::atomic<bool> m_keyframeRequested{true};
    std::int64_t m_lastPtsUs = 0;
    bool m_hasPts = false;
};

}  // namespace tolvan::video
