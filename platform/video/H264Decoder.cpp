/*
 * Turns one H.264 access unit per call into an I420Frame that borrows libavcodec's own picture
 * buffers. The constructor opens the codec once, and each decode() then pads the input, sends it
 * as a packet, takes at most one picture back and wraps it. The flag m_awaitsKeyframe ties the
 * calls together: a bad input or failed decode sets it, and while it is set decode() turns away
 * whatever isKeyframe() does not accept. The first keyframe after that flushes the codec before it
 * is sent.
 */
#include "video/H264Decoder.h"

#include "video/VideoCodecError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace tolvan::video {

struct H264Decoder::Codec {
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    // The free functions accept null, so this also cleans up when the constructor throws with only
    // some of the three allocated.
    ~Codec() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

namespace {

using Case = VideoCodecError::Case;

std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

}  // namespace

H264Decoder::H264Decoder(int threads) : m_codec(std::make_unique<Codec>()) {
    const AVCodec *decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!decoder) throw VideoCodecError(Case::decoderFailed, "libavcodec has no H.264 decoder");
    Codec &c = *m_codec;
    c.context = avcodec_alloc_context3(decoder);
    c.packet = av_packet_alloc();
    c.frame = av_frame_alloc();
    if (!c.context || !c.packet || !c.frame) throw VideoCodecError(Case::decoderFailed, "out of memory");
    c.context->thread_type = FF_THREAD_SLICE;
    // A negative count becomes 0, which is libavcodec's automatic choice.
    c.context->thread_count = std::max(0, threads);
    c.context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c.context->err_recognition = AV_EF_EXPLODE;
    if (const int result = avcodec_open2(c.context, decoder, nullptr); result < 0) {
        throw VideoCodecError(Case::decoderFailed, errorText(result));
    }
}

// Defined here because unique_ptr needs the complete Codec to delete it.
H264Decoder::~H264Decoder() = default;

bool H264Decoder::isKeyframe(const std::uint8_t *data, std::size_t size) {
    // NAL units follow start codes 00 00 01 (or 00 00 00 01); type 5 is an IDR slice.
    for (std::size_t i = 0; i + 3 < size; ++i) {
        // The low five bits of the byte after a start code are the NAL type: 0x67 gives 7 (a
        // parameter set, so the scan goes on), 0x65 gives 5 and 0x41 gives 1.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const int type = data[i + 3] & 0x1f;
            if (type == 5) return true;
            if (type == 1) return false;  // a non-IDR slice: the picture is not a keyframe
            i += 2;
        }
    }
    return false;
}

I420Frame H264Decoder::decode(const std::uint8_t *data, std::size_t size, std::int64_t timestampNs) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        // The rejected picture is missing from the reference chain, so later non-key frames are
        // refused too.
        m_awaitsKeyframe = true;
        throw VideoCodecError(Case::corruptFrame, "empty");
    }
    const bool keyframe = isKeyframe(data, size);
    if (m_awaitsKeyframe && !keyframe) throw VideoCodecError(Case::corruptFrame, "a keyframe is awaited");
    Codec &c = *m_codec;
    if (m_awaitsKeyframe) avcodec_flush_buffers(c.context);  // nothing of the broken stream stays

    m_padded.assign(data, data + size);
    m_padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    c.packet->data = m_padded.data();
    // The size leaves out the padding, which is there only for reads past the end.
    c.packet->size = static_cast<int>(size);
    const auto fail = [&](const std::string &why) {
        m_awaitsKeyframe = true;
        av_frame_unref(c.frame);
        throw VideoCodecError(Case::corruptFrame, why);
    };
    if (const int sent = avcodec_send_packet(c.context, c.packet); sent < 0) fail(errorText(sent));
    const int received = avcodec_receive_frame(c.context, c.frame);
    if (received == AVERROR(EAGAIN)) {
        // A keyframe the codec accepted ends the wait even though its picture is not out yet; the
        // caller gets a null frame.
        m_awaitsKeyframe = m_awaitsKeyframe && !keyframe;
        return {};
    }
    if (received < 0) fail(errorText(received));
    const AVFrame &f = *c.frame;
    if (f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0) fail("the frame refers to a lost one");
    // Both formats store three 8-bit planes with halved chroma, the layout wrapping() assumes;
    // 4:4:4 or 10-bit planes would be misread.
    if ((f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) || f.width < 1 || f.height < 1 ||
        f.width > I420Frame::kMaxDimension || f.height > I420Frame::kMaxDimension) {
        fail("an unexpected picture format");
    }
    m_awaitsKeyframe = false;
    // The decoder's own picture, without a copy: the frame keeps a reference to its buffers,
    // which the decoder does not write again while it is held.
    AVFrame *held = av_frame_clone(c.frame);
    // Drops only this reference, leaving c.frame free for the next call while the clone keeps the
    // buffers.
    av_frame_unref(c.frame);
    if (!held) throw VideoCodecError(Case::decoderFailed, "out of memory");
    const std::shared_ptr<AVFrame> owner(held, [](AVFrame *frame) { av_frame_free(&frame); });
    return I420Frame::wrapping(held->width, held->height, timestampNs, {held->data[0], held->data[1], held->data[2]},
                               {held->linesize[0], held->linesize[1], held->linesize[2]}, owner);
}

}  // namespace tolvan::video
