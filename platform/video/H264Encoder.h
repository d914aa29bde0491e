#pragma once
#include "video/ScreenRateControl.h"
#include "video/VideoEncoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvan::video {

// libx264 for screen content at the lowest latency: the `ultrafast` preset with `zerolatency`
// (no lookahead, no B-frames: each picture comes out of the call that took it in), slice threads
// (the picture is cut into one slice per thread, all encoded at once), and IDR keyframes only on
// request (the first picture and a picture after a size change are keyframes too). Annex B
// output, parameter sets before every keyframe, so that a viewer can start at any keyframe.
//
// Rate control is ScreenRateControl's, each frame's quantiser handed to x264: a quality that
// follows how much changed, capped by a VBV buffer of about one frame so that a frame of motion
// never bursts and a light change costs little. x264's own rate control looks at every whole
// picture at a lower resolution and plans each row, which cost as much as coding the picture;
// the activity this encoder measures instead (how far each macroblock differs from the picture
// before) also tells x264 which macroblocks did not change, so that it skips them unexamined.
// refreshStill() codes the unchanged last picture again under a far lower quantiser and a budget
// of one frame at the refresh rate, each frame correcting what the last left; x264's own PSNR of
// the reconstruction against the source says when it gets no nearer, and the refresh then ends.
// H.264 codes 4:2:0 pictures in whole chroma samples: a picture of odd width or height is coded
// one pixel larger (its last column or row repeated), and the viewer crops the decoded picture
// to the frame's size.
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
    // Timestamps must rise (a repeated or earlier one is moved just past the last). None when the
    // rate control holds the picture back (the last frame overran what the bit rate allows even
    // at the coarsest quantiser): the next picture, or refreshStill() in the next idle frame time,
    // codes it. Throws VideoCodecError(encoderFailed).
    std::optional<EncodedVideoFrame> encode(const I420Frame &picture, bool forceKeyframe = false) override;
    void requestKeyframe() override { m_keyframeRequested.store(true); }
    std::optional<EncodedVideoFrame> refreshStill() override;

    const Settings &settings() const { return m_settings; }

private:
    struct Codec;
    void open(int width, int height);
    // encode(); a picture that the rate control would hold back waits only if `mayWait`.
    std::optional<EncodedVideoFrame> code(const I420Frame &picture, bool forceKeyframe, bool mayWait);
    // Codes `source` (even-sized) with the picture's size and time at `qp`, with the unchanged
    // macroblocks of m_mbInfo when `unchanged` says so; x264's luma PSNR of the frame goes to `psnr`.
    std::optional<EncodedVideoFrame> encodeSource(const I420Frame &picture, const I420Frame &source, bool keyframe,
                                                  std::int64_t pts, int qp, bool unchanged, double &psnr);
    std::int64_t nextPts(std::int64_t wantedUs);

    Settings m_settings;
    ScreenRateControl m_rate;
    std::unique_ptr<Codec> m_codec;
    I420Frame m_coded;                  // the source of the last frame coded, which the next one is measured against
    std::vector<Macroblock> m_macroblocks;  // the next frame's, as measured against m_coded
    std::vector<std::uint8_t> m_mbInfo;     // x264's flags per macroblock for the next frame
    std::atomic<bool> m_keyframeRequested{true};
    std::int64_t m_lastPtsUs = 0;
    bool m_hasPts = false;
    I420Frame m_lastPicture;  // as given, and even-sized as coded
    I420Frame m_lastSource;
    double m_lastPsnr = 0;    // of the last picture's latest frame
    int m_refreshes = 0;      // refresh frames of the last picture so far
    bool m_refreshDone = true;
    bool m_pending = false;   // the last picture was not coded (the rate control skipped it)
};

}  // namespace tolvan::video
