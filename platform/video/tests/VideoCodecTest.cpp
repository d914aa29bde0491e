// Each codec's encoder and decoder together: what the encoder sends must decode to the picture it
// was given, keyframes must come when asked for, and a decoder that joins late or loses a frame
// must show nothing until the next keyframe.
#include "video/H264Decoder.h"
#include "video/H264Encoder.h"
#include "video/I420Frame.h"
#include "video/MediaThreadPriority.h"
#include "video/VideoCodecError.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"
#include "video/Vp8Decoder.h"
#include "video/Vp8Encoder.h"
#include "video/testing/PictureQuality.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

namespace tolvan::video {
namespace {

using Plane = I420Frame::Plane;
constexpr std::int64_t kFrameNs = 33'333'333;

// A desktop-like picture: a smooth background, a bright box that moves with `step` and a few
// rows of dark "text" bars.
I420Frame picture(int width, int height, int step) {
    I420Frame frame(width, height, step * kFrameNs);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        const int w = frame.planeWidth(plane);
        const int h = frame.planeHeight(plane);
        const int scale = plane == Plane::Y ? 1 : 2;
        for (int y = 0; y < h; ++y) {
            std::uint8_t *row = frame.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * frame.stride(plane);
            for (int x = 0; x < w; ++x) {
                int value = plane == Plane::Y ? 60 + (x * 100 / std::max(1, w)) : 128 + (y * 40 / std::max(1, h)) - 20;
                const int px = x * scale;
                const int py = y * scale;
                const int boxX = (step * 7) % std::max(1, width - width / 4);
                if (px >= boxX && px < boxX + width / 4 && py >= height / 3 && py < height / 3 + height / 4) {
                    value = plane == Plane::Y ? 235 : 90;
                }
                if (plane == Plane::Y && (py / 6) % 3 == 0 && px > width / 10 && px < width / 2 &&
                    ((px + step) / 5) % 4 != 0) {
                    value = 30;
                }
                row[x] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return frame;
}

I420Frame decode(VideoDecoder &decoder, const EncodedVideoFrame &frame) {
    return decoder.decode(frame.data.data(), frame.data.size(), frame.timestampNs);
}

std::unique_ptr<VideoEncoder> encoderFor(VideoCodec codec, int kbps = 2000) {
    return VideoEncoder::make({.codec = codec, .targetBitrateKbps = kbps});
}

bool isKeyframe(VideoCodec codec, const EncodedVideoFrame &frame) {
    return codec == VideoCodec::h264 ? H264Decoder::isKeyframe(frame.data.data(), frame.data.size())
                                     : Vp8Decoder::isKeyframe(frame.data.data(), frame.data.size());
}

struct SizeCase {
    const char *name;
    VideoCodec codec;
    int width;
    int height;
    int kbps = 4000;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }
class RoundTrip : public testing::TestWithParam<SizeCase> {};

TEST_P(RoundTrip, DecodesWhatWasEncodedAtItsSizeAndTime) {
    const auto &c = GetParam();
    const auto encoder = encoderFor(c.codec, c.kbps);
    const auto decoder = VideoDecoder::make(c.codec);
    EXPECT_EQ(encoder->codec(), c.codec);
    EXPECT_EQ(decoder->codec(), c.codec);
    for (int step = 0; step < 12; ++step) {
        const I420Frame in = picture(c.width, c.height, step);
        const auto encoded = encoder->encode(in);
        ASSERT_TRUE(encoded) << "step " << step;
        EXPECT_EQ(encoded->keyframe, step == 0) << "step " << step;
        EXPECT_EQ(encoded->width, c.width);
        EXPECT_EQ(encoded->timestampNs, in.timestampNs());
        EXPECT_EQ(isKeyframe(c.codec, *encoded), step == 0) << "step " << step;
        // A picture of odd size may decode a pixel larger; the frame's size is the picture's.
        const I420Frame out = decode(*decoder, *encoded).cropped(encoded->width, encoded->height);
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.width(), c.width);
        EXPECT_EQ(out.height(), c.height);
        EXPECT_EQ(out.timestampNs(), in.timestampNs());
        // H.264's first keyframe at 1080p and up fits one frame's share of the bit rate and is
        // soft; the following frames refine it.
        EXPECT_GT(lumaPsnr(in, out), step < 4 ? 24.0 : 30.0) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, testing::Values(
    SizeCase{"H264Small", VideoCodec::h264, 320, 240},
    SizeCase{"H264OddSizes", VideoCodec::h264, 321, 179},
    SizeCase{"H264FullHd", VideoCodec::h264, 1920, 1080},
    SizeCase{"H264UltraHd", VideoCodec::h264, 3840, 2160, 24000},
    SizeCase{"Vp8Small", VideoCodec::vp8, 320, 240},
    SizeCase{"Vp8OddSizes", VideoCodec::vp8, 321, 179},
    SizeCase{"Vp8FullHd", VideoCodec::vp8, 1920, 1080}),
    [](const auto &info) { return std::string(info.param.name); });

class EachCodec : public testing::TestWithParam<VideoCodec> {};

TEST_P(EachCodec, MakesAKeyframeOnRequestFromAnyThreadAndOnASizeChange) {
    const auto encoder = encoderFor(GetParam());
    EXPECT_TRUE(encoder->encode(picture(320, 240, 0))->keyframe);
    EXPECT_FALSE(encoder->encode(picture(320, 240, 1))->keyframe);
    std::thread([&] { encoder->requestKeyframe(); }).join();
    EXPECT_TRUE(encoder->encode(picture(320, 240, 2))->keyframe);
    EXPECT_FALSE(encoder->encode(picture(320, 240, 3))->keyframe);
    EXPECT_TRUE(encoder->encode(picture(320, 240, 4), true)->keyframe);

    const auto decoder = VideoDecoder::make(GetParam());
    const auto resized = encoder->encode(picture(640, 360, 5));
    EXPECT_TRUE(resized->keyframe);
    EXPECT_EQ(decode(*decoder, *resized).width(), 640);
}

TEST_P(EachCodec, KeepsTimestampsRisingForRateControl) {
    // A still screen re-sent with the same time stamp, or one from an earlier clock reading, still
    // encodes: rate control needs each picture to last a while.
    const auto encoder = encoderFor(GetParam());
    I420Frame still = picture(320, 240, 0);
    ASSERT_TRUE(encoder->encode(still));
    ASSERT_TRUE(encoder->encode(still));
    ASSERT_TRUE(encoder->encode(still.withTimestamp(-5)));
}

TEST_P(EachCodec, ALateDecoderShowsNothingUntilTheRequestedKeyframe) {
    const auto encoder = encoderFor(GetParam());
    std::vector<EncodedVideoFrame> stream;
    for (int step = 0; step < 4; ++step) stream.push_back(*encoder->encode(picture(320, 240, step)));

    const auto late = VideoDecoder::make(GetParam());  // joined after the first keyframe
    EXPECT_TRUE(late->awaitsKeyframe());
    EXPECT_THROW(decode(*late, stream[2]), VideoCodecError);
    encoder->requestKeyframe();
    const I420Frame in = picture(320, 240, 4);
    const auto key = encoder->encode(in);
    ASSERT_TRUE(key->keyframe);
    EXPECT_TRUE(isKeyframe(GetParam(), *key));
    EXPECT_FALSE(isKeyframe(GetParam(), stream[3]));
    const I420Frame out = decode(*late, *key);
    EXPECT_GT(lumaPsnr(in, out), 30.0);
    EXPECT_FALSE(late->awaitsKeyframe());
}

TEST_P(EachCodec, AfterALostOrCorruptFrameWaitsForTheNextKeyframe) {
    const auto encoder = encoderFor(GetParam());
    const auto decoder = VideoDecoder::make(GetParam());
    ASSERT_FALSE(decode(*decoder, *encoder->encode(picture(320, 240, 0))).isNull());
    auto damaged = *encoder->encode(picture(320, 240, 1));
    damaged.data.resize(damaged.data.size() / 3);  // truncated on the way
    for (std::size_t i = 6; i < damaged.data.size(); ++i) damaged.data[i] ^= 0x5a;
    EXPECT_THROW(decode(*decoder, damaged), VideoCodecError);
    EXPECT_TRUE(decoder->awaitsKeyframe());
    EXPECT_THROW(decode(*decoder, *encoder->encode(picture(320, 240, 2))), VideoCodecError);

    const std::vector<std::uint8_t> garbage(64, 0x00);
    EXPECT_THROW(decoder->decode(garbage.data(), garbage.size(), 0), VideoCodecError);
    EXPECT_THROW(decoder->decode(nullptr, 0, 0), VideoCodecError);

    encoder->requestKeyframe();
    EXPECT_FALSE(decode(*decoder, *encoder->encode(picture(320, 240, 3))).isNull());
}

INSTANTIATE_TEST_SUITE_P(Codecs, EachCodec, testing::Values(VideoCodec::h264, VideoCodec::vp8),
                         [](const auto &info) { return std::string(nameOf(info.param)); });

TEST(VideoEncoder, RefusesSettingsOutOfRange) {
    for (const auto &settings : {Vp8Encoder::Settings{.targetBitrateKbps = 0}, Vp8Encoder::Settings{.cpuUsed = 17},
                                 Vp8Encoder::Settings{.minQuantizer = 40, .maxQuantizer = 20},
                                 Vp8Encoder::Settings{.nominalFps = 0}}) {
        EXPECT_THROW(Vp8Encoder{settings}, VideoCodecError);
    }
    for (const auto &settings : {H264Encoder::Settings{.targetBitrateKbps = 0}, H264Encoder::Settings{.nominalFps = 0},
                                 H264Encoder::Settings{.threads = -1}, H264Encoder::Settings{.vbvFrames = 0}}) {
        EXPECT_THROW(H264Encoder{settings}, VideoCodecError);
    }
}

TEST(H264Encoder, KeepsEachFrameNearItsShareOfTheBitRate) {
    // Moving content at 1000 kbit/s and 30 fps: a frame's share is about 4.2 kB, and the VBV of
    // about one frame keeps inter frames from bursting far past it.
    H264Encoder encoder({.targetBitrateKbps = 1000, .nominalFps = 30});
    std::size_t largest = 0;
    std::size_t total = 0;
    for (int step = 0; step < 60; ++step) {
        const auto frame = encoder.encode(picture(640, 360, step));
        ASSERT_TRUE(frame);
        if (step > 0) largest = std::max(largest, frame->data.size());
        total += frame->data.size();
    }
    EXPECT_LT(largest, 3 * 4167u);
    EXPECT_LT(total * 8 / 2, 1'300'000u);  // two seconds' worth
}

TEST(H264Encoder, RefreshesAStillPictureNearToItsSourceAndThenSendsNothing) {
    // At 1000 kbit/s the moving picture stays soft; once it stands still, the refresh frames
    // bring it close to lossless and then end, until the next picture.
    H264Encoder encoder({.targetBitrateKbps = 1000, .nominalFps = 30});
    EXPECT_FALSE(encoder.refreshStill());  // nothing to refresh before a first picture
    H264Decoder decoder;
    I420Frame still, shown;
    for (int step = 0; step < 20; ++step) {
        still = picture(640, 360, step);
        shown = decode(decoder, *encoder.encode(still));
    }
    const double moving = lumaPsnr(still, shown);
    int refreshes = 0;
    while (const auto frame = encoder.refreshStill()) {
        ASSERT_LT(++refreshes, 90) << "the refresh did not end on a still picture";
        EXPECT_FALSE(frame->keyframe);
        EXPECT_EQ(frame->timestampNs, still.timestampNs());
        shown = decode(decoder, *frame);
        ASSERT_FALSE(shown.isNull());
    }
    EXPECT_GE(lumaPsnr(still, shown), 45.0) << "moving: " << moving << " dB, " << refreshes << " refresh frames";
    EXPECT_GT(lumaPsnr(still, shown), moving + 6);
    EXPECT_FALSE(encoder.refreshStill());

    // The same pixels sent again (a still screen's re-send), or drawn again in a picture of their
    // own (a redraw that changed nothing), start no refresh; a new picture goes out under the
    // motion budget again and is refreshed in its turn.
    shown = decode(decoder, *encoder.encode(still.withTimestamp(still.timestampNs() + 1'000'000'000)));
    EXPECT_GE(lumaPsnr(still, shown), 45.0);
    EXPECT_FALSE(encoder.refreshStill());
    shown = decode(decoder, *encoder.encode(picture(640, 360, 19).withTimestamp(still.timestampNs() + 2'000'000'000)));
    EXPECT_GE(lumaPsnr(still, shown), 45.0);
    EXPECT_FALSE(encoder.refreshStill());
    const auto next = encoder.encode(picture(640, 360, 40));
    ASSERT_TRUE(next);
    EXPECT_LT(next->data.size(), 3 * 4167u);
    EXPECT_TRUE(encoder.refreshStill());
}

TEST(H264Encoder, APictureHeldBackForTheBitRateGoesOutInTheNextRefresh) {
    // At 50 kbit/s a frame's share is about 200 bytes: the keyframe overruns it many times, so
    // the next picture waits, and the idle frame time after it codes that picture, not the last.
    H264Encoder encoder({.targetBitrateKbps = 50, .nominalFps = 30});
    H264Decoder decoder;
    ASSERT_TRUE(encoder.encode(picture(640, 360, 0)));
    const I420Frame held = picture(640, 360, 30);
    EXPECT_FALSE(encoder.encode(held));
    const auto frame = encoder.refreshStill();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->timestampNs, held.timestampNs());
}

TEST_P(EachCodec, ADecodedPictureKeepsItsPixelsWhileTheDecoderMovesOnAndAfterItIsGone) {
    const auto encoder = encoderFor(GetParam());
    auto decoder = VideoDecoder::make(GetParam());
    const auto first = encoder->encode(picture(320, 240, 0));
    const auto second = encoder->encode(picture(320, 240, 9));
    ASSERT_TRUE(first && second);
    const I420Frame shown = decode(*decoder, *first);
    ASSERT_FALSE(shown.isNull());
    const auto luma = [&] {
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < shown.height(); ++y) {
            const std::uint8_t *row = shown.data(Plane::Y) + static_cast<std::ptrdiff_t>(y) * shown.stride(Plane::Y);
            bytes.insert(bytes.end(), row, row + shown.width());
        }
        return bytes;
    };
    const auto before = luma();
    ASSERT_FALSE(decode(*decoder, *second).isNull());
    EXPECT_EQ(luma(), before) << "the next picture was decoded into the first one's pixels";
    decoder.reset();
    EXPECT_EQ(luma(), before);
}

TEST(Vp8Encoder, HasNoRefresh) {
    auto encoder = encoderFor(VideoCodec::vp8);
    ASSERT_TRUE(encoder->encode(picture(64, 64, 0)));
    EXPECT_FALSE(encoder->refreshStill());
}

TEST(MediaThreadPriority, RaisesOnlyTheCallingThreadAndSaysWhetherItDid) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    int inside = 0;
    bool raised = false;
    std::thread([&] {
        raised = raiseMediaThreadPriority();
        inside = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    EXPECT_EQ(inside, raised ? std::min(before, kMediaThreadNice) : before);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before) << "the caller's other threads stay";
}

TEST(VideoCodec, NamesReadBackAndUnknownNamesAreNone) {
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::vp8}) EXPECT_EQ(codecNamed(nameOf(codec)), codec);
    EXPECT_EQ(codecNamed("av1"), std::nullopt);
    EXPECT_EQ(codecNamed(""), std::nullopt);
}

TEST(VideoEncoder, SliceThreadsGrowWithThePicture) {
    EXPECT_EQ(automaticThreads(320, 240), 1);
    EXPECT_EQ(automaticThreads(1920, 1080), 4);
    EXPECT_EQ(automaticThreads(3840, 2160), 8);
    EXPECT_EQ(automaticThreads(7680, 4320), 8);
}

TEST(I420Frame, SharesPixelsBetweenCopiesAndRefusesImpossibleSizes) {
    const I420Frame frame(33, 17, 5);
    EXPECT_EQ(frame.chromaWidth(), 17);
    EXPECT_EQ(frame.chromaHeight(), 9);
    EXPECT_GE(frame.stride(Plane::U), 17);
    const I420Frame later = frame.withTimestamp(9);
    EXPECT_EQ(later.data(Plane::Y), frame.data(Plane::Y));
    EXPECT_EQ(later.timestampNs(), 9);
    EXPECT_EQ(frame.timestampNs(), 5);
    EXPECT_TRUE(I420Frame().isNull());
    EXPECT_THROW(I420Frame(0, 10), std::invalid_argument);
    EXPECT_THROW(I420Frame(10, I420Frame::kMaxDimension + 1), std::invalid_argument);
    const I420Frame inner = frame.cropped(32, 16);
    EXPECT_EQ(inner.width(), 32);
    EXPECT_EQ(inner.chromaWidth(), 16);
    EXPECT_EQ(inner.data(Plane::V), frame.data(Plane::V));
    EXPECT_EQ(inner.stride(Plane::Y), frame.stride(Plane::Y));
    EXPECT_EQ(frame.cropped(40, 40).width(), 33);
}

}  // namespace
}  // namespace tolvan::video
