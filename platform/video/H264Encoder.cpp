#include "video/H264Encoder.h"

#include "video/MacroblockActivity.h"
#include "video/VideoCodecError.h"

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <utility>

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

// The refresh ends once a frame brings the picture's luma this near its source; or once one
// raises its PSNR by less than kRefreshLeastGainDb while using under a quarter of its frame's
// budget (the quantiser, not the budget, is what holds it back: it gets no nearer); or after
// kRefreshMostFrames.
constexpr double kRefreshEnoughDb = 60.0;
constexpr double kRefreshLeastGainDb = 0.3;
constexpr int kRefreshMostFrames = 90;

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

H264Encoder::Settings checked(H264Encoder::Settings s) {
    if (s.targetBitrateKbps < 50 || s.targetBitrateKbps > 100'000 || s.nominalFps < 1 || s.nominalFps > 240 ||
        s.threads < 0 || s.threads > 64 || !(s.vbvFrames >= 0.5 && s.vbvFrames <= 60) ||
        s.refreshBitrateKbps < 0 || s.refreshBitrateKbps > 1'000'000) {
        throw VideoCodecError(Case::invalidSettings);
    }
    if (s.refreshBitrateKbps == 0) s.refreshBitrateKbps = 12 * s.targetBitrateKbps;
    return s;
}

}  // namespace

H264Encoder::H264Encoder(Settings settings)
    : m_settings(checked(settings)),
      m_rate({.bitrateKbps = m_settings.targetBitrateKbps,
              .nominalFps = m_settings.nominalFps,
              .bufferFrames = m_settings.vbvFrames,
              .refreshBitrateKbps = m_settings.refreshBitrateKbps}) {}

H264Encoder::~H264Encoder() = default;

void H264Encoder::open(int width, int height) {
    m_codec.reset();
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
        throw VideoCodecError(Case::encoderFailed, "no ultrafast preset");
    }
    // x264 measures PSNR only at the info level; its messages go nowhere.
    param.i_log_level = X264_LOG_INFO;
    param.pf_log = [](void *, int, const char *, va_list) {};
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
    // Each frame's quantiser is ScreenRateControl's; macroblocks it finds unchanged are skipped.
    // x264 keeps a forced quantiser within the range its I- and B-frame factors give about the
    // constant one: wide enough for every quantiser the rate control chooses.
    constexpr int kConstantQp = 30;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = kConstantQp;
    param.rc.f_ip_factor = static_cast<float>(std::exp2((kConstantQp - ScreenRateControl::kMinQp) / 6.0));
    param.rc.f_pb_factor = static_cast<float>(std::exp2((ScreenRateControl::kMaxQp - kConstantQp) / 6.0));
    param.analyse.b_mb_info = 1;
    param.analyse.b_psnr = 1;  // the refresh's measure of how near the picture is
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.b_aud = 0;
    auto codec = std::make_unique<Codec>();
    codec->encoder = x264_encoder_open(&param);
    if (!codec->encoder) throw VideoCodecError(Case::encoderFailed, "cannot open the encoder");
    codec->width = width;
    codec->height = height;
    m_codec = std::move(codec);
    m_coded = {};
    m_rate.restart();
}

std::int64_t H264Encoder::nextPts(std::int64_t wantedUs) {
    const std::int64_t pts = m_hasPts && wantedUs <= m_lastPtsUs ? m_lastPtsUs + 1 : wantedUs;
    m_lastPtsUs = pts;
    m_hasPts = true;
    return pts;
}

std::optional<EncodedVideoFrame> H264Encoder::encode(const I420Frame &picture, bool forceKeyframe) {
    return code(picture, forceKeyframe, true);
}

std::optional<EncodedVideoFrame> H264Encoder::code(const I420Frame &picture, bool forceKeyframe, bool mayWait) {
    if (picture.isNull()) throw VideoCodecError(Case::encoderFailed, "a null picture");
    bool keyframe = m_keyframeRequested.exchange(false) || forceKeyframe;
    if (!m_codec || m_codec->width != picture.width() || m_codec->height != picture.height()) {
        open(picture.width(), picture.height());
        keyframe = true;
    }
    using P = I420Frame::Plane;
    const bool samePixels = !keyframe && !m_lastPicture.isNull() && picture.data(P::Y) == m_lastPicture.data(P::Y) &&
                            picture.data(P::U) == m_lastPicture.data(P::U) &&
                            picture.data(P::V) == m_lastPicture.data(P::V);

    const bool odd = (picture.width() | picture.height()) & 1;
    const I420Frame source = samePixels ? m_lastSource : odd ? evenSized(picture) : picture;
    using Kind = ScreenRateControl::Kind;
    const Kind kind = keyframe || m_coded.isNull() ? Kind::key : Kind::motion;
    if (kind == Kind::motion && source.data(P::Y) == m_coded.data(P::Y)) {
        m_macroblocks.assign(m_macroblocks.size(), Macroblock{.unchanged = true});  // the very pixels coded last
    } else {
        measureMacroblocks(source, kind == Kind::key ? nullptr : &m_coded, m_macroblocks);
    }
    m_mbInfo.resize(m_macroblocks.size());
    bool nothingChanged = kind == Kind::motion;
    for (std::size_t i = 0; i < m_macroblocks.size(); ++i) {
        m_mbInfo[i] = m_macroblocks[i].unchanged ? X264_MBINFO_CONSTANT : 0;
        nothingChanged = nothingChanged && m_macroblocks[i].unchanged;
    }
    // A new picture starts a refresh of its own; one that only repeats what was coded (the same
    // pixels sent again, a redraw that changed none) leaves the refresh where it is.
    const bool keepsRefresh = samePixels || nothingChanged;
    if (!keepsRefresh) {
        m_lastPicture = {};
        m_lastSource = {};
        m_refreshDone = true;
    }
    int qp = m_rate.quantiser(kind, m_macroblocks);
    if (qp == ScreenRateControl::kSkip && !mayWait) qp = ScreenRateControl::kMaxQp;
    if (qp == ScreenRateControl::kSkip) {
        // The picture waits for the next one, or for the refresh's next frame time.
        m_rate.skipped();
        m_lastPicture = picture;
        m_lastSource = source;
        m_pending = true;
        m_refreshDone = false;
        return std::nullopt;
    }
    double psnr = 0;
    auto frame = encodeSource(picture, source, kind == Kind::key, nextPts(picture.timestampNs() / 1000), qp,
                              kind == Kind::motion, psnr);
    m_rate.coded(kind, m_macroblocks, qp, frame ? frame->data.size() : 0);
    m_coded = source;
    const bool pending = std::exchange(m_pending, false);
    if (frame && (!keepsRefresh || pending)) {
        // Whatever the frame left of the picture, the refresh may now correct.
        m_lastPsnr = psnr;
        m_refreshes = 0;
        m_refreshDone = false;
    }
    if (frame) {
        m_lastPicture = picture;
        m_lastSource = source;
    }
    return frame;
}

std::optional<EncodedVideoFrame> H264Encoder::refreshStill() {
    if (m_refreshDone || !m_codec || m_lastSource.isNull()) return std::nullopt;
    if (m_keyframeRequested.load()) return std::nullopt;  // the next encode() comes first
    if (m_pending) return code(m_lastPicture, false, false);  // a picture that waited, first
    using Kind = ScreenRateControl::Kind;
    // Every macroblock as it was: the refresh only refines.
    m_macroblocks.assign(m_macroblocks.size(), Macroblock{.unchanged = true});
    const int qp = m_rate.quantiser(Kind::refresh, m_macroblocks);
    // What an earlier frame already coded this finely, x264 skips unexamined.
    for (std::size_t i = 0; i < m_mbInfo.size(); ++i) {
        m_mbInfo[i] = m_rate.codedAtOrFiner(i, qp) ? X264_MBINFO_CONSTANT : 0;
    }
    const std::int64_t frameUs = 1'000'000 / m_settings.nominalFps;
    double psnr = 0;
    auto frame = encodeSource(m_lastPicture, m_lastSource, false, nextPts(m_lastPtsUs + frameUs), qp, true, psnr);
    m_rate.coded(Kind::refresh, m_macroblocks, qp, frame ? frame->data.size() : 0);
    m_coded = m_lastSource;
    ++m_refreshes;
    const double gain = psnr - m_lastPsnr;
    m_lastPsnr = psnr;
    const double frameBudgetBytes =
        m_settings.refreshBitrateKbps * 1000.0 / 8 * m_settings.vbvFrames / m_settings.nominalFps;
    const bool small = frame && static_cast<double>(frame->data.size()) < frameBudgetBytes / 4;
    if (!frame || psnr >= kRefreshEnoughDb || (m_refreshes > 1 && small && gain < kRefreshLeastGainDb) ||
        m_refreshes >= kRefreshMostFrames) {
        m_refreshDone = true;
    }
    return frame;
}

std::optional<EncodedVideoFrame> H264Encoder::encodeSource(const I420Frame &picture, const I420Frame &source,
                                                           bool keyframe, std::int64_t pts, int qp, bool unchanged,
                                                           double &psnr) {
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
    in.i_pts = pts;
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_qpplus1 = qp + 1;
    // x264 reads the flags during the call; they stay this encoder's.
    if (unchanged) in.prop.mb_info = m_mbInfo.data();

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
    psnr = out.prop.f_psnr[0];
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
