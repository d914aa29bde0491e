#pragma once
#include "video/EncodedVideoFrame.h"
#include "video/I420Frame.h"
#include "video/VideoCodec.h"

#include <memory>
#include <optional>

namespace tolvan::video {

// What a transport asks of the screen encoder. `threads` 0 chooses by picture size (about one
// thread per half million pixels, at most eight).
struct VideoEncoderSettings {
    VideoCodec codec = VideoCodec::h264;
    int targetBitrateKbps = 2000;
    int nominalFps = 30;  // the frame time that rate control assumes
    int threads = 0;
};

// The screen encoder every transport uses: pictures in, compressed frames out, each frame out of
// the call that took its picture (no lag), with its keyframe flag, size and capture time.
// Keyframes come only on request, for the first picture and after a size change.
//
// encode() runs on one thread at a time (the caller's encoding thread); requestKeyframe() may be
// called from any thread.
class VideoEncoder {
public:
    // Throws VideoCodecError(invalidSettings) for a setting out of range.
    static std::unique_ptr<VideoEncoder> make(const VideoEncoderSettings &settings);
    virtual ~VideoEncoder() = default;

    virtual VideoCodec codec() const = 0;
    // Encodes one picture, as a keyframe when one was requested or `forceKeyframe`. Throws
    // VideoCodecError(encoderFailed); none when the codec produced no frame, or held the picture
    // back for its rate (refreshStill() then codes it).
    virtual std::optional<EncodedVideoFrame> encode(const I420Frame &picture, bool forceKeyframe = false) = 0;
    // The next picture becomes a keyframe.
    virtual void requestKeyframe() = 0;
    // While no new picture comes, the last one again at a higher quality (first as it is, when
    // encode() held it back), on the encoding thread like encode(): the caller spends the idle
    // frame times after each encode() on it, one call a frame time. None once the picture is as near its source as the encoder takes it, and from
    // then on until the next picture; none from an encoder without a refresh.
    virtual std::optional<EncodedVideoFrame> refreshStill() { return std::nullopt; }
};

// The thread count that `threads` 0 means for a picture of this size.
int automaticThreads(int width, int height);

}  // namespace tolvan::video
