#pragma once
#include "video/I420Frame.h"
#include "video/VideoCodec.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvan::video {

// A viewer's decoder of one track. A stream must begin with a keyframe; after a frame that fails,
// the decoder waits for the next keyframe (frames before it fail too), so that no picture built
// on a lost reference is ever shown. One thread at a time.
class VideoDecoder {
public:
    // Throws VideoCodecError(decoderFailed).
    static std::unique_ptr<VideoDecoder> make(VideoCodec codec);
    virtual ~VideoDecoder() = default;

    virtual VideoCodec codec() const = 0;
    // Decodes one frame into a new picture carrying `timestampNs`; a null picture when the frame
    // holds none. Throws VideoCodecError(corruptFrame) for data that does not decode and for
    // frames while a keyframe is awaited.
    virtual I420Frame decode(const std::uint8_t *data, std::size_t size, std::int64_t timestampNs) = 0;
    // Whether the next frame must be a keyframe.
    virtual bool awaitsKeyframe() const = 0;
};

}  // namespace tolvan::video
