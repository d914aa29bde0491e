/*
 * Builds the encoder for the codec that the settings name, and works out a thread count from a
 * picture's size.
 */
#include "video/VideoEncoder.h"

#include "video/H264Encoder.h"
#include "video/VideoCodecError.h"
#include "video/Vp8Encoder.h"

#include <algorithm>

namespace tolvan::video {

std::unique_ptr<VideoEncoder> VideoEncoder::make(const VideoEncoderSettings &settings) {
    switch (settings.codec) {
        case VideoCodec::h264:
            return std::make_unique<H264Encoder>(H264Encoder::Settings{.targetBitrateKbps = settings.targetBitrateKbps,
                                                                       .nominalFps = settings.nominalFps,
                                                                       .threads = settings.threads});
        case VideoCodec::vp8:
            // The VP8 encoder is given no thread count: `threads` has no effect here.
            return std::make_unique<Vp8Encoder>(
                Vp8Encoder::Settings{.targetBitrateKbps = settings.targetBitrateKbps, .nominalFps = settings.nominalFps});
    }
    throw VideoCodecError(VideoCodecError::Case::invalidSettings, "an unknown codec");
}

int automaticThreads(int width, int height) {
    constexpr long kPixelsPerThread = 518'400;  // a quarter of 1920 x 1080
    // Widened before multiplying, so the product is not computed in int.
    const long pixels = static_cast<long>(width) * height;
    // Rounds up, then clamps: 1920 x 1080 gives 4 threads, 1366 x 768 gives 3, and 3840 x 2160
    // would need 16 but gets 8.
    return static_cast<int>(std::clamp<long>((pixels + kPixelsPerThread - 1) / kPixelsPerThread, 1, 8));
}

}  // namespace tolvan::video
