#pragma once
#include "video/MacroblockActivity.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvan::video {

// Chooses each frame's quantiser for the screen encoder, in place of the codec's own rate
// control (whose look at every frame's whole picture cost as much as coding it). Its rules:
// - a bucket of `bufferFrames` frames' worth of the bit rate: a frame may use what the bucket
//   holds, and each frame time puts one frame's share back (the VBV of a constant frame rate);
// - a quality floor that follows how much changed, as constant-quality coding does: a little
//   change is coded finely, a large one more coarsely;
// - a size predictor, learned from the frames before: the changed macroblocks cost in proportion
//   to their change, each six steps of the quantiser halving it; an unchanged one costs nothing
//   unless the frame is coded more than a step or two finer than it was, when the codec refines
//   it in proportion to its variation and to the steps. A frame whose change jumps far past the last one's
//   (new content, not motion that the codec's search finds) has a predictor of its own;
// - after a frame that the bucket held back, the next comes down by at most six steps; while the
//   bucket owes more than a frame's share (even the coarsest quantiser overran it), a picture is
//   not coded at all; it never owes more than two shares, so that a frame which the coarsest
//   quantiser could not keep near its budget (a keyframe of a detailed 4K screen) holds back one
//   picture at most.
// A still picture's refresh (every macroblock unchanged) has its own budget: a frame of the
// refresh's rate.
//
// One thread at a time (the encoder's).
class ScreenRateControl {
public:
    struct Settings {
        int bitrateKbps = 2000;
        int nominalFps = 30;
        double bufferFrames = 1.0;
        int refreshBitrateKbps = 24000;
    };
    enum class Kind { key, motion, refresh };
    static constexpr int kMinQp = 10;
    static constexpr int kMaxQp = 51;
    // The next picture is better not coded: the bucket is still deep in debt after the last.
    static constexpr int kSkip = -1;

    explicit ScreenRateControl(Settings settings);

    // The quantiser for the next frame, whose macroblocks (as measureMacroblocks() found them;
    // all unchanged for a refresh) are `macroblocks`.
    int quantiser(Kind kind, const std::vector<Macroblock> &macroblocks);
    // What that frame, coded at `qp`, came to; puts the frame time's share back into the bucket.
    void coded(Kind kind, const std::vector<Macroblock> &macroblocks, int qp, std::size_t bytes);
    // A frame time passed without a frame (the quantiser said kSkip).
    void skipped();
    // A new stream (a new picture size): the bucket full again, the predictors kept.
    void restart();
    // Whether macroblock `index` was last coded at `qp` or finer: a refresh at `qp` leaves it.
    bool codedAtOrFiner(std::size_t index, int qp) const { return index < m_codedAt.size() && m_codedAt[index] <= qp; }

private:
    struct Plan {
        double change = 0;                     // the changed macroblocks' sum
        std::vector<double> refine;            // the unchanged ones' variation by the quantiser they were coded at
        std::vector<int> count;                // and how many of them
    };
    Plan plan(Kind kind, const std::vector<Macroblock> &macroblocks);
    double &changePredictor(Kind kind, const Plan &plan);
    double predicted(Kind kind, const Plan &plan, int qp);

    Settings m_settings;
    double m_share;   // one frame's share of the bit rate, bytes
    double m_size;    // the bucket's size
    double m_bucket;  // bytes the next motion or key frame may use
    double m_refreshBudget;
    // Bytes per unit of change at the reference quantiser; per unit of refinement.
    double m_motion, m_jump, m_key, m_refine;
    double m_lastChange = 0;
    int m_lastQp = 30;
    // Per macroblock: its variation when it last changed, and the quantiser it was last coded at.
    std::vector<float> m_variation;
    std::vector<std::int8_t> m_codedAt;
};

}  // namespace tolvan::video
