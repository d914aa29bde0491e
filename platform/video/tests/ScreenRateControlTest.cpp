// The screen encoder's rate control against a stand-in codec whose frames cost what a plain law
// says (changed macroblocks in proportion to their change, halving every six quantiser steps;
// unchanged ones only when coded finer than before), with costs far from the control's first
// guesses: what it chooses for steady motion, a light change, a still picture and its refresh,
// and after a frame that overran its budget.
#include "video/ScreenRateControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvan::video {
namespace {

using Kind = ScreenRateControl::Kind;
constexpr ScreenRateControl::Settings kSettings{
    .bitrateKbps = 2000, .nominalFps = 30, .bufferFrames = 1.0, .refreshBitrateKbps = 24000};
constexpr double kShare = 2000 * 1000.0 / 8 / 30;  // bytes
constexpr double kRefreshShare = 12 * kShare;
constexpr int kMacroblocks = 8160;  // 1920 x 1088

// A picture whose first `changed` macroblocks changed by `change` each; all vary by `variation`.
std::vector<Macroblock> picture(int changed, float change, float variation = 4000) {
    std::vector<Macroblock> blocks(kMacroblocks, Macroblock{.unchanged = true});
    for (int i = 0; i < changed; ++i) blocks[static_cast<std::size_t>(i)] = {false, variation, change};
    return blocks;
}

class StandInCodec {
public:
    StandInCodec(double changeCost, double refineCost) : m_change(changeCost), m_refine(refineCost) {}
    void setChangeCost(double cost) { m_change = cost; }

    std::size_t code(Kind kind, const std::vector<Macroblock> &blocks, int qp) {
        double bytes = 40;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const bool still = kind == Kind::refresh || (kind == Kind::motion && blocks[i].unchanged);
            if (!still) {
                bytes += m_change * blocks[i].change * std::exp2((24 - qp) / 6.0);
                m_variation[i] = blocks[i].variation;
                m_codedAt[i] = qp;
            } else if (m_codedAt[i] > qp + 1) {
                bytes += m_refine * m_variation[i] * (m_codedAt[i] - qp - 1);
                m_codedAt[i] = qp;
            }
        }
        return static_cast<std::size_t>(bytes);
    }

private:
    double m_change, m_refine;
    std::vector<float> m_variation = std::vector<float>(kMacroblocks, 0);
    std::vector<int> m_codedAt = std::vector<int>(kMacroblocks, ScreenRateControl::kMaxQp);
};

// Codes one frame of `kind` through the control and the codec; its size, or 0 when skipped.
std::size_t frame(ScreenRateControl &control, StandInCodec &codec, Kind kind, const std::vector<Macroblock> &blocks,
                  int *chosen = nullptr) {
    const int qp = control.quantiser(kind, blocks);
    if (chosen) *chosen = qp;
    if (qp == ScreenRateControl::kSkip) {
        control.skipped();
        return 0;
    }
    const std::size_t bytes = codec.code(kind, blocks, qp);
    control.coded(kind, blocks, qp, bytes);
    return bytes;
}

struct MotionCase {
    const char *name;
    int changed;
    float change;
    double changeCost;
    bool fillsTheBudget;  // whether the motion is heavy enough to use most of each frame's share
};
void PrintTo(const MotionCase &c, std::ostream *os) { *os << c.name; }
class SteadyMotion : public testing::TestWithParam<MotionCase> {};

TEST_P(SteadyMotion, SettlesWithinEachFramesShare) {
    const auto &c = GetParam();
    ScreenRateControl control(kSettings);
    StandInCodec codec(c.changeCost, 3e-4);
    frame(control, codec, Kind::key, picture(kMacroblocks, 3000));
    std::vector<double> sizes;
    for (int i = 0; i < 90; ++i) sizes.push_back(static_cast<double>(frame(control, codec, Kind::motion, picture(c.changed, c.change))));
    const std::vector<double> settled(sizes.begin() + 15, sizes.end());
    double sum = 0;
    for (const double s : settled) {
        EXPECT_LE(s, 2 * kShare);  // the predictor errs, but no frame bursts far past its share
        sum += s;
    }
    const double mean = sum / static_cast<double>(settled.size());
    if (c.fillsTheBudget) {
        EXPECT_GT(mean, 0.5 * kShare);
    }
    EXPECT_LE(mean, kShare);
}

INSTANTIATE_TEST_SUITE_P(Cases, SteadyMotion, testing::Values(
    MotionCase{"HeavyMotion", 2500, 4000, 0.01, true},
    MotionCase{"CodecCheaperThanGuessed", 2500, 4000, 0.001, true},
    MotionCase{"CodecDearerThanGuessed", 2500, 1000, 0.04, true},
    MotionCase{"LightMotion", 40, 500, 0.01, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScreenRateControl, CodesALightChangeFinelyAndAHeavyOneCoarsely) {
    ScreenRateControl control(kSettings);
    StandInCodec codec(0.01, 3e-4);
    frame(control, codec, Kind::key, picture(kMacroblocks, 50, 50));  // a plain screen, coded finely
    for (int i = 0; i < 3; ++i) frame(control, codec, Kind::motion, picture(4, 300));
    int light = 0, heavy = 0;
    frame(control, codec, Kind::motion, picture(4, 300), &light);
    for (int i = 0; i < 10; ++i) frame(control, codec, Kind::motion, picture(4000, 5000), &heavy);
    EXPECT_LE(light, 16);
    EXPECT_GE(heavy, 30);
}

TEST(ScreenRateControl, LetsEveryBlockOfAnUnchangedPictureBeSkippedAndRefinesItWithinTheRefreshBudget) {
    ScreenRateControl control(kSettings);
    StandInCodec codec(0.01, 3e-4);
    frame(control, codec, Kind::key, picture(kMacroblocks, 3000));
    for (int i = 0; i < 10; ++i) frame(control, codec, Kind::motion, picture(4000, 5000));
    int qp = 0;
    EXPECT_EQ(frame(control, codec, Kind::motion, picture(0, 0), &qp), 40u);  // nothing coded but the headers
    EXPECT_EQ(qp, ScreenRateControl::kMaxQp);

    const auto still = picture(0, 0);
    int last = ScreenRateControl::kMaxQp;
    for (int i = 0; i < 30; ++i) {
        const std::size_t bytes = frame(control, codec, Kind::refresh, still, &qp);
        EXPECT_LE(static_cast<double>(bytes), 2 * kRefreshShare) << "refresh frame " << i;
        EXPECT_LE(qp, last);
        last = qp;
    }
    EXPECT_EQ(last, ScreenRateControl::kMinQp);
}

TEST(ScreenRateControl, AFrameThatOverranItsBudgetHoldsBackOnePictureAndTheNextComeCoarser) {
    ScreenRateControl control(kSettings);
    StandInCodec codec(0.01, 3e-4);
    frame(control, codec, Kind::key, picture(kMacroblocks, 3000));
    int before = 0;
    for (int i = 0; i < 20; ++i) frame(control, codec, Kind::motion, picture(2500, 4000), &before);
    // New content that the codec finds forty times dearer than the motion before.
    codec.setChangeCost(0.4);
    const std::size_t overran = frame(control, codec, Kind::motion, picture(2500, 4000));
    ASSERT_GT(static_cast<double>(overran), 3 * kShare);
    int qp = 0;
    EXPECT_EQ(frame(control, codec, Kind::motion, picture(2500, 4000), &qp), 0u);
    EXPECT_EQ(qp, ScreenRateControl::kSkip);
    EXPECT_GT(frame(control, codec, Kind::motion, picture(2500, 4000), &qp), 0u);
    EXPECT_GT(qp, before);
}

}  // namespace
}  // namespace tolvan::video
