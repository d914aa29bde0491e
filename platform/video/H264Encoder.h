#pragma once
#include "video/VideoEncoder.h"

#include <atomic>
#include <memory>
#include <optional>

namespace tolvan::video {

// libx264 for screen content at the lowest latency: the `ultrafast` preset with `zerolatency`
// (no lookahead, no B-frames: each picture comes out of the call that took it in), slice threads
// (the picture is cut into one slice per thread, all encoded at once), constant bit rate with a
// VBV buffer of about one frame so that no frame bursts far past its share, and IDR keyframes
// only on request (the first picture and a picture after a size change are keyframes too).
// Annex B output, parameter sets before every keyframe, so that a viewer can start at any
// keyframe. H.264 codes 4:2:0 pictures in whole chroma samples: a picture of odd width or height
// is coded one pixel larger (its last column or row repeated), and the viewer crops the decoded
// picture to the frame's size.
//
// encode() runs on one thread at a time; requestKeyframe() may be called from any thread.
class H264Encoder final : public VideoEncoder {
public:
    struct Settings {
        int targetBitrateKbps = 2000;
        int nominalFps = 30;
        int threads = 0;           // slice threads; 0 chooses by picture size
        double vbvFrames = 1.0;    // the VBV buffer, in frames' worth of the bit rate
    };

    // Throws VideoCodecError(invalidSettings) for a setting out of range. The encoder itself is
    // made with the first picture, whose size it takes.
    explicit H264Encoder(Settings settings);
    ~H264Encoder() override;
    H264Encoder(const H264Encoder &) = delete;
    H264Encoder &operator=(const H264Encoder &) = delete;

    VideoCodec codec() const override { return VideoCodec::h264; }
    // Timestamps must rise (a repeated or earlier one is moved just past the last). Throws
    // VideoCodecError(encoderFailed).
    std::optional<EncodedVideoFrame> encode(const I420Frame &picture, bool forceKeyframe = false) override;
    void requestKeyframe() override { m_keyframeRequested.store(true); }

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
