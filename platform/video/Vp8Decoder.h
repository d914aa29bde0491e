#pragma once
#include "video/VideoDecoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvan::video {

// libvpx's VP8 decoder on one thread. A stream must begin with a keyframe; after a frame that
// fails, the decoder waits for the next keyframe (frames before it fail too), so that no
// picture built on a lost reference is ever shown. One thread at a time.
class Vp8Decoder final : public VideoDecoder {
public:
    // Throws VideoCodecError(decoderFailed).
    Vp8Decoder();
    ~Vp8Decoder() override;
    Vp8Decoder(const Vp8Decoder &) = delete;
    Vp8Decoder &operator=(const Vp8Decoder &) = delete;

    // Decodes one frame into a new picture carrying `timestampNs`; a null picture when the frame
    // holds none. Throws VideoCodecError(corruptFrame) for data that does not decode and for
    // frames while a keyframe is awaited.
    I420Frame decode(const std::uint8_t *data, std::size_t size, std::int64_t timestampNs) override;
    // Whether the next frame must be a keyframe.
    bool awaitsKeyframe() const override { return m_awaitsKeyframe; }
    VideoCodec codec() const override { return VideoCodec::vp8; }

    // Whether `data` begins a VP8 keyframe (its frame tag says so); no decoding.
    static bool isKeyframe(const std::uint8_t *data, std::size_t size);

private:
    struct Codec;
    std::unique_ptr<Codec> m_codec;
    bool m_awaitsKeyframe = true;
};

}  // namespace tolvan::video
