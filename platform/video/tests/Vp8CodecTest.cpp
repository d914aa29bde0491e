// The VP8 encoder and decoder together: what the encoder sends must decode to the picture it was
// given, keyframes must come when asked for, and a decoder that joins late or loses a frame must
// show nothing until the next keyframe.
#include "video/I420Frame.h"
#include "video/VideoCodecError.h"
#include "video/Vp8Decoder.h"
#include "video/Vp8Encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace tolvan::video {
namespace {

using Plane = I420Frame::Plane;
// One frame at 30 per second, rounded down to whole nanoseconds. picture() multiplies it by
// `step`, so step 3 is stamped 99'999'999.
constexpr std::int64_t kFrameNs = 33'333'333;

// A desktop-like picture: a smooth background, a bright box that moves with `step` and a few
// rows of dark "text" bars.
I420Frame picture(int width, int height, int step) {
    I420Frame frame(width, height, step * kFrameNs);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        const int w = frame.planeWidth(plane);
        const int h = frame.planeHeight(plane);
        // A chroma sample covers two luma pixels each way. Scaling its position back to luma
        // coordinates puts the box over the same area in all three planes.
        const int scale = plane == Plane::Y ? 1 : 2;
        for (int y = 0; y < h; ++y) {
            // Rows lie `stride` bytes apart, which may be more than the plane is wide.
            std::uint8_t *row = frame.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * frame.stride(plane);
            for (int x = 0; x < w; ++x) {
                // Luma rises from 60 at the left to at most 159, chroma from 108 at the top to at
                // most 147, so the cast to a byte below loses nothing.
                int value = plane == Plane::Y ? 60 + (x * 100 / std::max(1, w)) : 128 + (y * 40 / std::max(1, h)) - 20;
                const int px = x * scale;
                const int py = y * scale;
                // The box moves 7 pixels a step and wraps before its right edge leaves the
                // picture: at width 320 it is 80 wide and starts at 239 at the most.
                const int boxX = (step * 7) % std::max(1, width - width / 4);
                if (px >= boxX && px < boxX + width / 4 && py >= height / 3 && py < height / 3 + height / 4) {
                    value = plane == Plane::Y ? 235 : 90;
                }
                // Bars fill 6 of every 18 rows. Along a row they run 15 pixels dark and 5 open,
                // and shift left by one pixel a step. They are drawn after the box, so they show
                // on top of it.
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

// Peak signal-to-noise ratio of the luma planes in decibels; higher is closer. The loops follow
// the size of `a`, so `b` must be at least as large.
double psnrY(const I420Frame &a, const I420Frame &b) {
    double squares = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const double d = a.data(Plane::Y)[y * a.stride(Plane::Y) + x] - b.data(Plane::Y)[y * b.stride(Plane::Y) + x];
            squares += d * d;
        }
    }
    const double mse = squares / (static_cast<double>(a.width()) * a.height());
    // Equal pictures have no error to divide by, so they get a fixed high value that passes the
    // thresholds here.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Hands the encoder's time stamp on with the data; the round trip expects to find it on the
// decoded picture.
I420Frame decode(Vp8Decoder &decoder, const EncodedVideoFrame &frame) {
    return decoder.decode(frame.data.data(), frame.data.size(), frame.timestampNs);
}

struct SizeCase {
    const char *name;
    int width;
    int height;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes.
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }
class Vp8RoundTrip : public testing::TestWithParam<SizeCase> {};

// One encoder and one decoder serve all twelve steps, because the pictures after the first build
// on those before them and decode only in sequence.
TEST_P(Vp8RoundTrip, DecodesWhatWasEncodedAtItsSizeAndTime) {
    const auto &c = GetParam();
    Vp8Encoder encoder({.targetBitrateKbps = 4000});
    Vp8Decoder decoder;
    for (int step = 0; step < 12; ++step) {
        const I420Frame in = picture(c.width, c.height, step);
        const auto encoded = encoder.encode(in);
        ASSERT_TRUE(encoded) << "step " << step;
        EXPECT_EQ(encoded->keyframe, step == 0) << "step " << step;
        EXPECT_EQ(encoded->width, c.width);
        EXPECT_EQ(encoded->timestampNs, in.timestampNs());
        const I420Frame out = decode(decoder, *encoded);
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.width(), c.width);
        EXPECT_EQ(out.height(), c.height);
        EXPECT_EQ(out.timestampNs(), in.timestampNs());
        // 30 dB is a mean squared error of about 65 (255 * 255 / 1000), or some 8 of 255
        // brightness levels: loose enough for lossy coding, too tight for a wrong picture.
        EXPECT_GT(psnrY(in, out), 30.0) << "step " << step;
    }
}

// The odd size makes the chroma planes round up, here to 161x90. The names become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, Vp8RoundTrip, testing::Values(
    SizeCase{"Small", 320, 240},
    SizeCase{"OddSizes", 321, 179},
    SizeCase{"FullHd", 1920, 1080}),
    [](const auto &info) { return std::string(info.param.name); });

// Each request is good for one keyframe: the picture after it is expected to depend on earlier
// ones again.
TEST(Vp8Encoder, MakesAKeyframeOnRequestFromAnyThreadAndOnASizeChange) {
    Vp8Encoder encoder({});
    EXPECT_TRUE(encoder.encode(picture(320, 240, 0))->keyframe);
    EXPECT_FALSE(encoder.encode(picture(320, 240, 1))->keyframe);
    // The join makes sure the request is in place before the next encode().
    std::thread([&] { encoder.requestKeyframe(); }).join();
    EXPECT_TRUE(encoder.encode(picture(320, 240, 2))->keyframe);
    EXPECT_FALSE(encoder.encode(picture(320, 240, 3))->keyframe);
    EXPECT_TRUE(encoder.encode(picture(320, 240, 4), true)->keyframe);

    Vp8Decoder decoder;
    // The new size alone brings the keyframe, and a decoder that has seen nothing before can start
    // from it.
    const auto resized = encoder.encode(picture(640, 360, 5));
    EXPECT_TRUE(resized->keyframe);
    EXPECT_EQ(decode(decoder, *resized).width(), 640);
}

TEST(Vp8Encoder, KeepsTimestampsRisingForRateControl) {
    // A still screen re-sent with the same time stamp, or one from an earlier clock reading, still
    // encodes: rate control needs each picture to last a while.
    Vp8Encoder encoder({});
    // Step 0 is stamped 0, so the encoder is given the times 0, 0 and -5.
    I420Frame still = picture(320, 240, 0);
    ASSERT_TRUE(encoder.encode(still));
    ASSERT_TRUE(encoder.encode(still));
    ASSERT_TRUE(encoder.encode(still.withTimestamp(-5)));
}

TEST(Vp8Encoder, RefusesSettingsOutOfRange) {
    // Each entry sets only the fields under test and leaves the rest at their defaults. The third
    // puts the lower quantizer bound, 40, above the upper one, 20.
    for (const auto &settings : {Vp8Encoder::Settings{.targetBitrateKbps = 0}, Vp8Encoder::Settings{.cpuUsed = 17},
                                 Vp8Encoder::Settings{.minQuantizer = 40, .maxQuantizer = 20},
                                 Vp8Encoder::Settings{.nominalFps = 0}}) {
        EXPECT_THROW(Vp8Encoder{settings}, VideoCodecError);
    }
}

TEST(Vp8Decoder, ALateDecoderShowsNothingUntilTheRequestedKeyframe) {
    Vp8Encoder encoder({});
    std::vector<EncodedVideoFrame> stream;
    // Only the first of these four is a keyframe; the others need the pictures before them.
    for (int step = 0; step < 4; ++step) stream.push_back(*encoder.encode(picture(320, 240, step)));

    Vp8Decoder late;  // joined after the first keyframe
    EXPECT_TRUE(late.awaitsKeyframe());
    // Intact data, but it builds on pictures this decoder never received.
    EXPECT_THROW(decode(late, stream[2]), VideoCodecError);
    encoder.requestKeyframe();
    const I420Frame in = picture(320, 240, 4);
    const auto key = encoder.encode(in);
    ASSERT_TRUE(key->keyframe);
    EXPECT_TRUE(Vp8Decoder::isKeyframe(key->data.data(), key->data.size()));
    // isKeyframe() is static and judges the bytes alone, so it can be asked before any decoder
    // sees the frame.
    EXPECT_FALSE(Vp8Decoder::isKeyframe(stream[3].data.data(), stream[3].data.size()));
    const I420Frame out = decode(late, *key);
    EXPECT_GT(psnrY(in, out), 30.0);
    EXPECT_FALSE(late.awaitsKeyframe());
}

TEST(Vp8Decoder, AfterALostOrCorruptFrameWaitsForTheNextKeyframe) {
    Vp8Encoder encoder({});
    Vp8Decoder decoder;
    ASSERT_FALSE(decode(decoder, *encoder.encode(picture(320, 240, 0))).isNull());
    auto damaged = *encoder.encode(picture(320, 240, 1));
    damaged.data.resize(damaged.data.size() / 3);  // truncated on the way
    // The first three bytes, the VP8 frame tag, stay as they were, so the data still presents
    // itself as an ordinary dependent frame and the damage lies in what follows.
    for (std::size_t i = 3; i < damaged.data.size(); ++i) damaged.data[i] ^= 0x5a;
    EXPECT_THROW(decode(decoder, damaged), VideoCodecError);
    EXPECT_TRUE(decoder.awaitsKeyframe());
    // The encoder knows nothing of the loss and sends another dependent frame. It arrives whole
    // and must still be refused, since the picture it builds on is gone.
    EXPECT_THROW(decode(decoder, *encoder.encode(picture(320, 240, 2))), VideoCodecError);

    // In VP8 a clear lowest bit in the first byte marks a keyframe, so these bytes claim to be one
    // but lack its start code.
    const std::vector<std::uint8_t> garbage(64, 0x00);
    EXPECT_THROW(decoder.decode(garbage.data(), garbage.size(), 0), VideoCodecError);
    EXPECT_THROW(decoder.decode(nullptr, 0, 0), VideoCodecError);

    // The same decoder recovers from all the failures above with one good keyframe; it need not be
    // made anew.
    encoder.requestKeyframe();
    EXPECT_FALSE(decode(decoder, *encoder.encode(picture(320, 240, 3))).isNull());
}

TEST(I420Frame, SharesPixelsBetweenCopiesAndRefusesImpossibleSizes) {
    // Odd sizes round up when halved, so the last column and row keep their colour: 33 gives 17
    // and 17 gives 9.
    const I420Frame frame(33, 17, 5);
    EXPECT_EQ(frame.chromaWidth(), 17);
    EXPECT_EQ(frame.chromaHeight(), 9);
    EXPECT_GE(frame.stride(Plane::U), 17);
    const I420Frame later = frame.withTimestamp(9);
    // The equal pointers show that only the time stamp is new; the pixels are not copied.
    EXPECT_EQ(later.data(Plane::Y), frame.data(Plane::Y));
    EXPECT_EQ(later.timestampNs(), 9);
    EXPECT_EQ(frame.timestampNs(), 5);
    EXPECT_TRUE(I420Frame().isNull());
    EXPECT_THROW(I420Frame(0, 10), std::invalid_argument);
    EXPECT_THROW(I420Frame(10, I420Frame::kMaxDimension + 1), std::invalid_argument);
}

}  // namespace
}  // namespace tolvan::video
