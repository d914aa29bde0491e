/*
 * Decodes VP8 through libvpx and copies each picture out of the codec's own buffers, which the
 * next decode may reuse. One flag, m_awaitsKeyframe, guards the stream: while it is set, decode()
 * turns away everything but a keyframe before libvpx sees it. A failure in decoding sets it again,
 * and a frame that decodes soundly clears it.
 */
#include "video/Vp8Decoder.h"

#include "video/VideoCodecError.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>
#include <string>

namespace tolvan::video {

// Owns the libvpx context. Being a member's object, it is destroyed even when the decoder's
// constructor throws, which ~Vp8Decoder() would not be run for.
struct Vp8Decoder::Codec {
    vpx_codec_ctx_t context{};
    ~Codec() { vpx_codec_destroy(&context); }
};

namespace {

using Case = VideoCodecError::Case;

// Goes row by row because the two strides may differ; only `width` bytes of each row are copied,
// not the padding.
void copyPlane(const unsigned char *from, int fromStride, std::uint8_t *to, int toStride, int width, int height) {
    for (int row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<std::ptrdiff_t>(row) * toStride,
                    from + static_cast<std::ptrdiff_t>(row) * fromStride, static_cast<std::size_t>(width));
    }
}

}  // namespace

Vp8Decoder::Vp8Decoder() : m_codec(std::make_unique<Codec>()) {
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    if (vpx_codec_dec_init(&m_codec->context, vpx_codec_vp8_dx(), &config, 0) != VPX_CODEC_OK) {
        throw VideoCodecError(Case::decoderFailed);  // destroying a context that never opened is harmless
    }
}

// Defined here, where Codec is complete, as the unique_ptr needs to delete it.
Vp8Decoder::~Vp8Decoder() = default;

bool Vp8Decoder::isKeyframe(const std::uint8_t *data, std::size_t size) {
    // The frame tag's lowest bit is 0 for a keyframe, which then carries the start code 9d 01 2a.
    return size >= 10 && (data[0] & 1) == 0 && data[3] == 0x9d && data[4] == 0x01 && data[5] == 0x2a;
}

I420Frame Vp8Decoder::decode(const std::uint8_t *data, std::size_t size, std::int64_t timestampNs) {
    if (m_awaitsKeyframe && !isKeyframe(data, size)) {
        throw VideoCodecError(Case::corruptFrame, "a keyframe is awaited");
    }
    vpx_codec_ctx_t &ctx = m_codec->context;
    // libvpx takes the size as an unsigned int, so a larger one must be refused before the cast
    // cuts it short.
    if (size == 0 || size > 0xffffffffu ||
        vpx_codec_decode(&ctx, data, static_cast<unsigned int>(size), nullptr, 0) != VPX_CODEC_OK) {
        m_awaitsKeyframe = true;
        const char *detail = size ? vpx_codec_error_detail(&ctx) : "empty";
        throw VideoCodecError(Case::corruptFrame, detail ? detail : vpx_codec_error(&ctx));
    }
    int corrupted = 0;
    // A frame can decode without an error and still build on a damaged reference, so a successful
    // return is not enough.
    if (vpx_codec_control(&ctx, VP8D_GET_FRAME_CORRUPTED, &corrupted) == VPX_CODEC_OK && corrupted) {
        m_awaitsKeyframe = true;
        throw VideoCodecError(Case::corruptFrame, "the frame refers to a lost one");
    }
    // Cleared before a picture is asked for: a frame that shows none has still decoded, and the
    // frames after it may follow on.
    m_awaitsKeyframe = false;
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t *image = vpx_codec_get_frame(&ctx, &iterator);
    if (!image) return {};
    // Checked before the sizes are cast to int and a picture is made from them. d_w and d_h are
    // the displayed size, without the codec's padding.
    if (image->fmt != VPX_IMG_FMT_I420 || image->d_w < 1 || image->d_h < 1 ||
        image->d_w > static_cast<unsigned>(I420Frame::kMaxDimension) ||
        image->d_h > static_cast<unsigned>(I420Frame::kMaxDimension)) {
        m_awaitsKeyframe = true;
        throw VideoCodecError(Case::corruptFrame, "an unexpected picture format");
    }
    I420Frame picture(static_cast<int>(image->d_w), static_cast<int>(image->d_h), timestampNs);
    using P = I420Frame::Plane;
    for (const auto &[plane, index] : {std::pair{P::Y, VPX_PLANE_Y}, {P::U, VPX_PLANE_U}, {P::V, VPX_PLANE_V}}) {
        copyPlane(image->planes[index], image->stride[index], picture.mutableData(plane), picture.stride(plane),
                  picture.planeWidth(plane), picture.planeHeight(plane));
    }
    return picture;
}

}  // namespace tolvan::video
