/*
 * Turns I420 pictures into VP8 frames through libvpx. The constructor only checks the settings;
 * encode() builds the codec through open() when there is none or the picture size differs, then
 * lends libvpx the picture's planes and gathers the packets that come out. The last presentation
 * time and the atomic keyframe request outlive a rebuilt codec. encode() takes the request at its
 * start and sets it again when libvpx rejects a picture or a wanted keyframe yields nothing.
 */
#include "video/Vp8Encoder.h"

#include "video/VideoCodecError.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <string>

namespace tolvan::video {

// The size is the one the context was opened for; encode() compares it with each picture. The
// context starts zeroed, so destroying one that was never initialised just returns an error.
struct Vp8Encoder::Codec {
    vpx_codec_ctx_t context{};
    vpx_codec_enc_cfg_t config{};
    int width = 0;
    int height = 0;
    ~Codec() { vpx_codec_destroy(&context); }
};

namespace {

using Case = VideoCodecError::Case;

void check(vpx_codec_err_t result, vpx_codec_ctx_t &context, const char *what) {
    if (result == VPX_CODEC_OK) return;
    const char *detail = vpx_codec_error_detail(&context);
    throw VideoCodecError(Case::encoderFailed, std::string(what) + ": " + vpx_codec_err_to_string(result) +
                                                   (detail ? std::string(" (") + detail + ")" : std::string()));
}

}  // namespace

Vp8Encoder::Vp8Encoder(Settings settings) : m_settings(settings) {
    const auto &s = m_settings;
    if (s.targetBitrateKbps < 50 || s.targetBitrateKbps > 100'000 || s.cpuUsed < -16 || s.cpuUsed > 16 ||
        s.minQuantizer < 0 || s.maxQuantizer > 63 || s.minQuantizer > s.maxQuantizer || s.nominalFps < 1 ||
        s.nominalFps > 240 || s.maxIntraBitratePercent < 0) {
        throw VideoCodecError(Case::invalidSettings);
    }
}

// Defaulted here, where Codec is complete, because unique_ptr needs the full type to delete it.
Vp8Encoder::~Vp8Encoder() = default;

void Vp8Encoder::open(int width, int height) {
    // A failure before the new codec is stored leaves m_codec null, so the next encode() opens
    // again.
    m_codec.reset();
    auto codec = std::make_unique<Codec>();
    vpx_codec_enc_cfg_t &cfg = codec->config;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
        throw VideoCodecError(Case::encoderFailed, "no default configuration");
    }
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    cfg.g_timebase = {1, 1'000'000};  // microseconds
    cfg.g_threads = 1;
    cfg.g_lag_in_frames = 0;
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(m_settings.targetBitrateKbps);
    cfg.rc_min_quantizer = static_cast<unsigned>(m_settings.minQuantizer);
    cfg.rc_max_quantizer = static_cast<unsigned>(m_settings.maxQuantizer);
    cfg.rc_dropframe_thresh = 0;  // a dropped picture would be a lost screen update
    cfg.rc_resize_allowed = 0;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    // Buffer sizes are in milliseconds of the target rate: at 2000 kbit/s, 1000 ms is 250 kB.
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_buf_sz = 1000;
    cfg.kf_mode = VPX_KF_DISABLED;  // keyframes on request only
    vpx_codec_ctx_t &ctx = codec->context;
    if (vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
        throw VideoCodecError(Case::encoderFailed, "cannot initialise the encoder");
    }
    codec->width = width;
    codec->height = height;
    // Only the pointer moves, so ctx still refers to the live context below.
    m_codec = std::move(codec);
    check(vpx_codec_control(&ctx, VP8E_SET_CPUUSED, m_settings.cpuUsed), ctx, "cpu-used");
    check(vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0u), ctx, "noise sensitivity");
    check(vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1u), ctx, "static threshold");
    check(vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1u), ctx, "screen content");
    check(vpx_codec_control(&ctx, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION)), ctx,
          "token partitions");
    // At 2000 kbit/s and 30 fps an average frame is about 8.3 kB, so 600 percent allows a keyframe
    // of about 50 kB.
    check(vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT,
                            static_cast<unsigned>(m_settings.maxIntraBitratePercent)),
          ctx, "intra bit rate");
}

std::optional<EncodedVideoFrame> Vp8Encoder::encode(const I420Frame &picture, bool forceKeyframe) {
    if (picture.isNull()) throw VideoCodecError(Case::encoderFailed, "a null picture");
    // The exchange reads and clears in one step, so a request arriving from another thread
    // meanwhile is kept for the next picture. It stands left of the || so that a forced keyframe
    // also uses up a pending request.
    bool keyframe = m_keyframeRequested.exchange(false) || forceKeyframe;
    if (!m_codec || m_codec->width != picture.width() || m_codec->height != picture.height()) {
        open(picture.width(), picture.height());
        keyframe = true;
    }

    vpx_image_t image{};
    // Wrapping allocates no pixels, so there is nothing to free. It assumes its own plane layout,
    // which the lines below replace with the picture's pointers and strides.
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(picture.width()),
                 static_cast<unsigned>(picture.height()), 1, picture.mutableData(I420Frame::Plane::Y));
    image.planes[VPX_PLANE_Y] = picture.mutableData(I420Frame::Plane::Y);
    image.planes[VPX_PLANE_U] = picture.mutableData(I420Frame::Plane::U);
    image.planes[VPX_PLANE_V] = picture.mutableData(I420Frame::Plane::V);
    image.stride[VPX_PLANE_Y] = picture.stride(I420Frame::Plane::Y);
    image.stride[VPX_PLANE_U] = picture.stride(I420Frame::Plane::U);
    image.stride[VPX_PLANE_V] = picture.stride(I420Frame::Plane::V);

    // Rate control counts in presentation time: each picture lasts until the next one.
    std::int64_t pts = picture.timestampNs() / 1000;
    // A picture repeated at 33333 us goes in as 33334, with a duration of 1.
    if (m_hasPts && pts <= m_lastPtsUs) pts = m_lastPtsUs + 1;
    const std::int64_t nominal = 1'000'000 / m_settings.nominalFps;
    // The next picture's time is unknown, so the gap since the previous one stands in for the
    // duration. A pause of 5 s counts as 1 s.
    const std::int64_t duration = m_hasPts ? std::clamp<std::int64_t>(pts - m_lastPtsUs, 1, 1'000'000) : nominal;
    m_lastPtsUs = pts;
    m_hasPts = true;

    vpx_codec_ctx_t &ctx = m_codec->context;
    const vpx_enc_frame_flags_t flags = keyframe ? VPX_EFLAG_FORCE_KF : 0;
    const vpx_codec_err_t result =
        vpx_codec_encode(&ctx, &image, pts, static_cast<unsigned long>(duration), flags, VPX_DL_REALTIME);
    if (result != VPX_CODEC_OK) {
        // Must come before check(), which throws here.
        m_keyframeRequested.store(true);  // whatever follows must not build on a lost frame
        check(result, ctx, "encode");
    }

    std::optional<EncodedVideoFrame> out;
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t *packet = vpx_codec_get_cx_data(&ctx, &iterator)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        if (!out) {
            out.emplace();
            out->width = picture.width();
            out->height = picture.height();
            out->timestampNs = picture.timestampNs();
        }
        const auto *bytes = static_cast<const std::uint8_t *>(packet->data.frame.buf);
        // Copied because libvpx owns the packet's buffer and may reuse it at the next call on the
        // codec.
        out->data.insert(out->data.end(), bytes, bytes + packet->data.frame.sz);
        out->keyframe = out->keyframe || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    // The request was cleared above, so without this a keyframe that produced no packet would be
    // forgotten.
    if (!out && keyframe) m_keyframeRequested.store(true);
    return out;
}

}  // namespace tolvan::video
