#include "video/VideoDecoder.h"

#include "video/H264Decoder.h"
#include "video/VideoCodecError.h"
#include "video/Vp8Decoder.h"

namespace tolvan::video {

std::unique_ptr<VideoDecoder> VideoDecoder::make(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return std::make_unique<H264Decoder>(8);  // as many as the encoder cuts slices, at most
        case VideoCodec::vp8:
            return std::make_unique<Vp8Decoder>();
    }
    throw VideoCodecError(VideoCodecError::Case::decoderFailed, "an unknown codec");
}

}  // namespace tolvan::video
