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
// keyframe. Rate control is a constant quality capped by the VBV, so that a frame of motion
// never bursts and a light change costs little. refreshStill() codes the unchanged last picture
// again under a far lower quantiser and a VBV of one frame at the refresh rate, each frame
// correcting what the last left; x264's own PSNR of the reconstruction against the source says
// when it gets no nearer, and the refresh then ends. The next picture goes back to the motion
// rate control. H.264 codes 4:2:0 pictures in whole chroma samples: a picture of odd width or height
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
        int refreshBitrateKbps = 0;  // the still screen's refresh; 0: twelve times the target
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
    std::optional<EncodedVideoFrame> refreshStill() override;

    const Settings &settings() const { return m_settings; }

private:
    struct Codec;
    void open(int width, int height);
    void useRefreshRateControl(bool refresh);
    // Codes `source` (even-sized) with the picture's size and time; x264's luma PSNR of the
    // frame goes to `psnr`.
    std::optional<EncodedVideoFrame> encodeSource(const I420Frame &picture, const I420Frame &source, bool keyframe,
                                                  std::int64_t pts, double &psnr);
    std::int64_t nextPts(std::int64_t wantedUs);

    Settings m_settings;
    std::unique_ptr<Codec> m_codec;
    std::atomic<bool> m_keyframeRequested{true};
    std::int64_t m_lastPtsUs = 0;
    bool m_hasPts = false;
    I420Frame m_lastPicture;  // as given, and even-sized as coded
    I420Frame m_lastSource;
    double m_lastPsnr = 0;    // of the last picture's latest frame
    int m_refreshes = 0;      // refresh frames of the last picture so far
    bool m_refreshDone = true;
};

}  // namespace tolvan::video
