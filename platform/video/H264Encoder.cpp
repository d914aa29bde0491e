#include "video/H264Encoder.h"

#include "video/VideoCodecError.h"

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvan::video {

struct H264Encoder::Codec {
    x264_t *encoder = nullptr;
    int width = 0;
    int height = 0;
    ~Codec() {
        if (encoder) x264_encoder_close(encoder);
    }
};

namespace {

using Case = VideoCodecError::Case;

// An odd size coded one pixel larger, the last column and row repeated.
I420Frame evenSized(const I420Frame &picture) {
    const int width = (picture.width() + 1) & ~1;
    const int height = (picture.height() + 1) & ~1;
    I420Frame even(width, height, picture.timestampNs());
    using P = I420Frame::Plane;
    for (const P plane : {P::Y, P::U, P::V}) {
        const int w = picture.planeWidth(plane);
        const int h = picture.planeHeight(plane);
        for (int row = 0; row < even.planeHeight(plane); ++row) {
            const std::uint8_t *from = picture.data(plane) + static_cast<std::ptrdiff_t>(std::min(row, h - 1)) * picture.stride(plane);
            std::uint8_t *to = even.mutableData(plane) + static_cast<std::ptrdiff_t>(row) * even.stride(plane);
            std::memcpy(to, from, static_cast<std::size_t>(w));
            if (even.planeWidth(plane) > w) to[w] = from[w - 1];
        }
    }
    return even;
}

}  // namespace

H264Encoder::H264Encoder(Settings settings) : m_settings(settings) {
    const auto &s = m_settings;
    if (s.targetBitrateKbps < 50 || s.targetBitrateKbps > 100'000 || s.nominalFps < 1 || s.nominalFps > 240 ||
        s.threads < 0 || s.threads > 64 || !(s.vbvFrames >= 0.5 && s.vbvFrames <= 60)) {
        throw VideoCodecError(Case::invalidSettings);
    }
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::open(int width, int height) {
    m_codec.reset();
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
        throw VideoCodecError(Case::encoderFailed, "no ultrafast preset");
    }
    param.i_log_level = X264_LOG_NONE;
    param.i_width = (width + 1) & ~1;
    param.i_height = (height + 1) & ~1;
    param.i_csp = X264_CSP_I420;
    param.vui.b_fullrange = 0;
    param.vui.i_colmatrix = 6;  // BT.601, what the capture converts to
    param.i_threads = m_settings.threads > 0 ? m_settings.threads : automaticThreads(width, height);
    param.b_sliced_threads = 1;
    param.i_sync_lookahead = 0;
    param.i_fps_num = static_cast<std::uint32_t>(m_settings.nominalFps);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1'000'000;  // microseconds
    // Each frame's budget is the bit rate's share of one nominal frame time: rate control in
    // presentation time would hold every picture back until the next one's time is known.
    param.b_vfr_input = 0;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_scenecut_threshold = 0;  // keyframes on request only
    param.b_intra_refresh = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = m_settings.targetBitrateKbps;
    param.rc.i_vbv_max_bitrate = m_settings.targetBitrateKbps;
    param.rc.i_vbv_buffer_size = std::max(
        1, static_cast<int>(std::lround(m_settings.targetBitrateKbps * m_settings.vbvFrames / m_settings.nominalFps)));
    param.rc.f_vbv_buffer_init = 0.9f;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.b_aud = 0;
    auto codec = std::make_unique<Codec>();
    codec->encoder = x264_encoder_open(&param);
    if (!codec->encoder) throw VideoCodecError(Case::encoderFailed, "cannot open the encoder");
    codec->width = width;
    codec->height = height;
    m_codec = std::move(codec);
}

std::optional<EncodedVideoFrame> H264Encoder::encode(const I420Frame &picture, bool forceKeyframe) {
    if (picture.isNull()) throw VideoCodecError(Case::encoderFailed, "a null picture");
    bool keyframe = m_keyframeRequested.exchange(false) || forceKeyframe;
    if (!m_codec || m_codec->width != picture.width() || m_codec->height != picture.height()) {
        open(picture.width(), picture.height());
        keyframe = true;
    }

    const bool odd = (picture.width() | picture.height()) & 1;
    const I420Frame source = odd ? evenSized(picture) : picture;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    using P = I420Frame::Plane;
    for (const P plane : {P::Y, P::U, P::V}) {
        const auto i = static_cast<std::size_t>(plane);
        in.img.plane[i] = source.mutableData(plane);
        in.img.i_stride[i] = source.stride(plane);
    }
    std::int64_t pts = picture.timestampNs() / 1000;
    if (m_hasPts && pts <= m_lastPtsUs) pts = m_lastPtsUs + 1;
    m_lastPtsUs = pts;
    m_hasPts = true;
    in.i_pts = pts;
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t *nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(m_codec->encoder, &nals, &count, &in, &out);
    if (size < 0) {
        m_keyframeRequested.store(true);  // whatever follows must not build on a lost frame
        throw VideoCodecError(Case::encoderFailed, "encode");
    }
    if (size == 0 || count == 0) {
        if (keyframe) m_keyframeRequested.store(true);
        return std::nullopt;
    }
    EncodedVideoFrame frame;
    // The NAL units of one call lie one after another in one buffer.
    frame.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    frame.keyframe = out.b_keyframe != 0;
    frame.width = picture.width();
    frame.height = picture.height();
    frame.timestampNs = picture.timestampNs();
    return frame;
}

}  // namespace tolvan::video
