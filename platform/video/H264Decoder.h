#pragma once
#include "video/VideoDecoder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tolvan::video {

// libavcodec's H.264 decoder with slice threads (the slices of one picture decode at once, so no
// frame waits behind another) and low delay: each access unit yields its picture in the call that
// took it. Strict about errors: a frame with any decoding error fails, and the decoder then waits
// for the next IDR keyframe.
class H264Decoder final : public VideoDecoder {
public:
    // `threads` 0 lets libavcodec choose. Throws VideoCodecError(decoderFailed).
    explicit H264Decoder(int threads = 0);
    ~H264Decoder() override;
    H264Decoder(const H264Decoder &) = delete;
    H264Decoder &operator=(const H264Decoder &) = delete;

    VideoCodec codec() const override { return VideoCodec::h264; }
    I420Frame decode(const std::uint8_t *data, std::size_t size, std::int64_t timestampNs) override;
    bool awaitsKeyframe() const override { return m_awaitsKeyframe; }

    // Whether the Annex B access unit `data` holds an IDR slice; no decoding.
    static bool isKeyframe(const std::uint8_t *data, std::size_t size);

private:
    struct Codec;
    std::unique_ptr<Codec> m_codec;
    std::vector<std::uint8_t> m_padded;  // the frame with the zero padding libavcodec reads past its end
    bool m_awaitsKeyframe = true;
};

}  // namespace tolvan::video
