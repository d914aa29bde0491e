// codec_bench [--frames N]
//
// The screen encoders on the same frames, one after another in one run: bench/DesktopPicture's
// scrolling text window, 1920 x 1080 and 3840 x 2160, at 30 frames a second of stream time. Per
// encoder it prints the encode time of an inter frame (p50 / p95 / p99), of a keyframe (the first
// and one requested every 30 frames), the bit rate the stream came to, the CPU per frame of the
// whole process (slice threads included), and the luma PSNR of each decoded frame against its
// source (mean over the run, and of the text window alone). The encoders: the product's x264
// module at one thread and at its sliced threads, Debian's libopenh264 in its screen-content
// real-time mode at one thread and at as many slices as x264's threads, and the product's VP8
// encoder as the first version's reference. libopenh264 does not hold the bit rate on this
// content, so x264 runs once more at the rate libopenh264 came to, for a comparison at equal rates. Every H.264 stream is decoded by the product's
// libavcodec decoder; VP8 by libvpx.
#include "DesktopPicture.h"
#include "video/H264Decoder.h"
#include "video/H264Encoder.h"
#include "video/VideoCodecError.h"
#include "video/VideoDecoder.h"
#include "video/Vp8Encoder.h"

#include <wels/codec_api.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tolvan;

namespace {

using Plane = video::I420Frame::Plane;
constexpr std::int64_t kFrameNs = 33'333'333;
constexpr int kKbps = 2000;

// Debian's libopenh264 encoder with the same interface as the product's encoders.
class OpenH264Encoder final : public video::VideoEncoder {
public:
    explicit OpenH264Encoder(int threads) : m_threads(threads) {}
    ~OpenH264Encoder() override { close(); }
    video::VideoCodec codec() const override { return video::VideoCodec::h264; }
    void requestKeyframe() override { m_keyframe = true; }
    std::optional<video::EncodedVideoFrame> encode(const video::I420Frame &picture, bool forceKeyframe) override {
        if (!m_encoder || m_width != picture.width() || m_height != picture.height()) {
            open(picture.width(), picture.height());
        }
        if (m_keyframe || forceKeyframe) m_encoder->ForceIntraFrame(true);
        m_keyframe = false;
        SSourcePicture source{};
        source.iColorFormat = videoFormatI420;
        source.iPicWidth = picture.width();
        source.iPicHeight = picture.height();
        for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
            const auto i = static_cast<std::size_t>(plane);
            source.iStride[i] = picture.stride(plane);
            source.pData[i] = picture.mutableData(plane);
        }
        source.uiTimeStamp = picture.timestampNs() / 1'000'000;
        SFrameBSInfo info{};
        if (m_encoder->EncodeFrame(&source, &info) != cmResultSuccess) return std::nullopt;
        if (info.eFrameType == videoFrameTypeSkip) return std::nullopt;
        video::EncodedVideoFrame frame;
        for (int layer = 0; layer < info.iLayerNum; ++layer) {
            const SLayerBSInfo &l = info.sLayerInfo[layer];
            int bytes = 0;
            for (int n = 0; n < l.iNalCount; ++n) bytes += l.pNalLengthInByte[n];
            frame.data.insert(frame.data.end(), l.pBsBuf, l.pBsBuf + bytes);
        }
        frame.keyframe = info.eFrameType == videoFrameTypeIDR;
        frame.width = picture.width();
        frame.height = picture.height();
        frame.timestampNs = picture.timestampNs();
        return frame;
    }

private:
    void open(int width, int height) {
        close();
        WelsCreateSVCEncoder(&m_encoder);
        SEncParamExt param;
        m_encoder->GetDefaultParams(&param);
        param.iUsageType = SCREEN_CONTENT_REAL_TIME;
        param.iPicWidth = width;
        param.iPicHeight = height;
        param.fMaxFrameRate = 30;
        param.iTargetBitrate = kKbps * 1000;
        param.iMaxBitrate = kKbps * 1000;
        param.iRCMode = RC_BITRATE_MODE;
        param.bEnableFrameSkip = false;
        param.uiIntraPeriod = 0;
        param.iMultipleThreadIdc = static_cast<unsigned short>(m_threads);
        param.iSpatialLayerNum = 1;
        SSpatialLayerConfig &layer = param.sSpatialLayers[0];
        layer.iVideoWidth = width;
        layer.iVideoHeight = height;
        layer.fFrameRate = 30;
        layer.iSpatialBitrate = kKbps * 1000;
        layer.iMaxSpatialBitrate = kKbps * 1000;
        layer.sSliceArgument.uiSliceMode = m_threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(m_threads);
        int level = WELS_LOG_QUIET;
        m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
        m_encoder->InitializeExt(&param);
        m_width = width;
        m_height = height;
        m_keyframe = true;
    }
    void close() {
        if (!m_encoder) return;
        m_encoder->Uninitialize();
        WelsDestroySVCEncoder(m_encoder);
        m_encoder = nullptr;
    }

    int m_threads;
    ISVCEncoder *m_encoder = nullptr;
    int m_width = 0;
    int m_height = 0;
    bool m_keyframe = true;
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Luma PSNR over the rectangle [x0, x1) x [y0, y1).
double psnr(const video::I420Frame &a, const video::I420Frame &b, int x0, int y0, int x1, int y1) {
    double squares = 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t *ra = a.data(Plane::Y) + static_cast<std::ptrdiff_t>(y) * a.stride(Plane::Y);
        const std::uint8_t *rb = b.data(Plane::Y) + static_cast<std::ptrdiff_t>(y) * b.stride(Plane::Y);
        for (int x = x0; x < x1; ++x) {
            const double d = ra[x] - rb[x];
            squares += d * d;
        }
    }
    const double mse = squares / (static_cast<double>(x1 - x0) * (y1 - y0));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// Encodes and decodes `frames`, prints the figures and returns the bit rate in kbit/s.
int run(const std::string &name, video::VideoEncoder &encoder, const std::vector<video::I420Frame> &frames) {
    const auto decoder = video::VideoDecoder::make(encoder.codec());
    std::vector<double> inter, key, whole, text;
    std::size_t bytes = 0;
    const int w = frames.front().width(), h = frames.front().height();
    const double cpu0 = processCpuSeconds();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && i % 30 == 0) encoder.requestKeyframe();
        const auto t0 = std::chrono::steady_clock::now();
        const auto frame = encoder.encode(frames[i], false);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!frame) continue;
        (frame->keyframe ? key : inter).push_back(ms);
        bytes += frame->data.size();
        try {
            const auto out = decoder->decode(frame->data.data(), frame->data.size(), frame->timestampNs);
            if (out.isNull()) continue;
            whole.push_back(psnr(frames[i], out, 0, 0, w, h));
            text.push_back(psnr(frames[i], out, 300 * w / 1920, 200 * h / 1080, 1600 * w / 1920, 900 * h / 1080));
        } catch (const video::VideoCodecError &) {
        }
    }
    const double cpu = processCpuSeconds() - cpu0;  // the decoder's share is small beside the encoder's
    const double seconds = static_cast<double>(frames.size()) / 30.0;
    const auto mean = [](const std::vector<double> &v) {
        double sum = 0;
        for (const double x : v) sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    std::printf("%-34s inter p50 %6.2f p95 %6.2f p99 %6.2f ms  key p50 %6.2f max %6.2f ms  %5.2f Mbit/s  "
                "%5.2f ms CPU/frame (with decoding)  PSNR %5.2f dB, text %5.2f dB\n",
                name.c_str(), percentile(inter, 0.5), percentile(inter, 0.95), percentile(inter, 0.99),
                percentile(key, 0.5), key.empty() ? 0 : *std::ranges::max_element(key),
                static_cast<double>(bytes) * 8 / seconds / 1e6, cpu * 1000 / static_cast<double>(frames.size()),
                mean(whole), mean(text));
    return static_cast<int>(static_cast<double>(bytes) * 8 / seconds / 1000);
}

}  // namespace

int main(int argc, char **argv) {
    int count = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--frames") count = std::max(31, std::atoi(argv[i + 1]));
    }
    for (const auto &[width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        std::vector<video::I420Frame> frames;
        for (int i = 0; i < count; ++i) frames.push_back(bench::desktopPicture(i, width, height).withTimestamp(i * kFrameNs));
        const int threads = video::automaticThreads(width, height);
        std::printf("%d x %d, %d frames at 30 fps, %d kbit/s, keyframe every 30 frames\n", width, height, count, kKbps);
        {
            video::H264Encoder x264({.targetBitrateKbps = kKbps, .threads = 1});
            run("x264 ultrafast, 1 thread", x264, frames);
        }
        {
            video::H264Encoder x264({.targetBitrateKbps = kKbps, .threads = threads});
            run("x264 ultrafast, " + std::to_string(threads) + " slice threads", x264, frames);
        }
        {
            OpenH264Encoder openh264(1);
            run("openh264 screen, 1 thread", openh264, frames);
        }
        int openh264Kbps = 0;
        {
            OpenH264Encoder openh264(threads);
            openh264Kbps = run("openh264 screen, " + std::to_string(threads) + " slices/threads", openh264, frames);
        }
        {
            const int kbps = std::clamp(openh264Kbps, 50, 100'000);
            video::H264Encoder x264({.targetBitrateKbps = kbps, .threads = threads});
            run("x264, " + std::to_string(threads) + " threads, at openh264's rate", x264, frames);
        }
        {
            video::Vp8Encoder vp8({.targetBitrateKbps = kKbps});
            run("VP8 (first version), 1 thread", vp8, frames);
        }
    }
    return 0;
}
