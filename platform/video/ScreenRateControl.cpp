#include "video/ScreenRateControl.h"

#include <algorithm>
#include <cmath>

namespace tolvan::video {

namespace {

// The predictors give bytes at this quantiser; each six steps up halve them.
constexpr double kReferenceQp = 24;
// What a frame costs beyond its macroblocks: headers and slice ends.
constexpr double kOverheadBytes = 48;
// The quality floor: a frame whose change sums to kQualityChange is coded at kQualityQp, and each
// doubling raises it by kQualitySlope (as x264's constant rate factor 23 codes screen content).
constexpr double kQualityQp = 23;
constexpr double kQualityChange = 2.7e6;
constexpr double kQualitySlope = 1.28;
constexpr int kKeyQualityQp = 20;
// A change this many times the last frame's is new content.
constexpr double kJumpFactor = 4;
// A frame aims a little below what its budget holds: the predictor errs either way.
constexpr double kAim = 0.9;
// Frames coded finer than this teach the predictors fully.
constexpr int kLearnQp = 45;
// What refining a smooth macroblock costs, as the variation of a detailed one.
constexpr double kSmoothVariation = 560;
// The most the bucket owes after a frame, in frame shares.
constexpr double kMostOwed = 2;
// Unless the change fell by half, a motion frame's quantiser comes down by at most this much from
// the last one's.
constexpr int kMostFiner = 6;

double scale(int qp) {
    return std::exp2((kReferenceQp - qp) / 6.0);
}

// What refining the unchanged macroblocks at `qp` costs, in units of variation: a macroblock
// coded at a quantiser a step or two coarser is left as it is; beyond, the cost grows with the
// steps, whatever the quantiser it starts from, and with its variation, from a floor that a
// smooth one costs (its coarse coding shows as blocks) (as x264 refines screen content).
double refinement(const std::vector<double> &byCodedAt, const std::vector<int> &countByCodedAt, int qp) {
    double units = 0;
    for (int at = qp + 2; at < static_cast<int>(byCodedAt.size()); ++at) {
        const auto i = static_cast<std::size_t>(at);
        units += (byCodedAt[i] + kSmoothVariation * countByCodedAt[i]) * (at - qp - 1.5);
    }
    return units;
}

// How far a frame's predictors move after it came to `ratio` times their prediction: up at once
// (a frame larger than foreseen must not come again), down only half way (in proportion). Near the
// coarsest quantisers a frame is mostly skipped blocks and shows less of the finer ones: down a
// quarter of the way.
double correction(double ratio, int qp) {
    if (ratio >= 1) return ratio;
    return std::pow(ratio, qp <= kLearnQp ? 0.5 : 0.25);
}

}  // namespace

ScreenRateControl::ScreenRateControl(Settings settings)
    : m_settings(settings),
      m_share(settings.bitrateKbps * 1000.0 / 8 / settings.nominalFps),
      m_size(m_share * settings.bufferFrames),
      m_refreshBudget(settings.refreshBitrateKbps * 1000.0 / 8 / settings.nominalFps * settings.bufferFrames),
      // Start-up guesses, from screen content coded by x264's ultrafast preset: motion that its
      // search finds, new content, a keyframe's picture, a refinement.
      m_motion(0.01),
      m_jump(0.06),
      m_key(0.15),
      m_refine(1.6e-4) {
    restart();
}

void ScreenRateControl::restart() {
    m_bucket = 0.9 * m_size;
    m_lastChange = 0;
    m_variation.clear();
    m_codedAt.clear();
}

ScreenRateControl::Plan ScreenRateControl::plan(Kind kind, const std::vector<Macroblock> &macroblocks) {
    if (m_variation.size() != macroblocks.size()) {
        m_variation.assign(macroblocks.size(), 0);
        m_codedAt.assign(macroblocks.size(), static_cast<std::int8_t>(kMaxQp));
    }
    Plan p;
    p.refine.assign(kMaxQp + 1, 0);
    p.count.assign(kMaxQp + 1, 0);
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        const bool still = kind == Kind::refresh || (kind == Kind::motion && macroblocks[i].unchanged);
        if (still) {
            p.refine[static_cast<std::size_t>(m_codedAt[i])] += m_variation[i];
            ++p.count[static_cast<std::size_t>(m_codedAt[i])];
        } else {
            p.change += macroblocks[i].change;
        }
    }
    return p;
}

double &ScreenRateControl::changePredictor(Kind kind, const Plan &p) {
    if (kind == Kind::key) return m_key;
    if (kind == Kind::motion && p.change > kJumpFactor * m_lastChange) return m_jump;
    return m_motion;
}

double ScreenRateControl::predicted(Kind kind, const Plan &p, int qp) {
    double k = changePredictor(kind, p);
    if (&k == &m_jump) k = std::max(m_jump, m_motion);
    return kOverheadBytes + k * p.change * scale(qp) + m_refine * refinement(p.refine, p.count, qp);
}

int ScreenRateControl::quantiser(Kind kind, const std::vector<Macroblock> &macroblocks) {
    const Plan p = plan(kind, macroblocks);
    int floor = kMinQp, least = kMinQp;
    double target = kAim * m_bucket;
    switch (kind) {
        case Kind::refresh:
            target = kAim * m_refreshBudget;
            break;
        case Kind::key:
            floor = kKeyQualityQp;
            break;
        case Kind::motion:
            // Nothing changed (the same pixels sent again): the coarsest quantiser lets the codec
            // skip every macroblock; the refresh is what makes a still picture sharp.
            if (p.change <= 0) return kMaxQp;
            if (m_bucket < -m_share) return kSkip;
            floor = std::clamp(static_cast<int>(std::lround(kQualityQp + kQualitySlope * std::log2(p.change / kQualityChange))),
                               kMinQp + 2, kMaxQp);
            if (p.change >= 0.5 * m_lastChange) least = m_lastQp - kMostFiner;
            break;
    }
    int qp = std::max(floor, least);
    while (qp < kMaxQp && predicted(kind, p, qp) > target) ++qp;
    return qp;
}

void ScreenRateControl::skipped() {
    m_bucket = std::min(m_size, m_bucket + m_share);
}

void ScreenRateControl::coded(Kind kind, const std::vector<Macroblock> &macroblocks, int qp, std::size_t bytes) {
    const Plan p = plan(kind, macroblocks);
    // The surprise goes to each predictor in proportion to its part of the prediction.
    double &k = changePredictor(kind, p);
    const double changed = k * p.change * scale(qp), refined = m_refine * refinement(p.refine, p.count, qp);
    const double coded = static_cast<double>(bytes) - kOverheadBytes;
    if (changed + refined > 0 && coded > 0) {
        const double adjust = correction(coded / (changed + refined), qp);
        k = std::clamp(k * std::pow(adjust, changed / (changed + refined)), 1e-6, 10.0);
        m_refine = std::clamp(m_refine * std::pow(adjust, refined / (changed + refined)), 1e-6, 10.0);
    }
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        const bool still = kind == Kind::refresh || (kind == Kind::motion && macroblocks[i].unchanged);
        if (!still) m_variation[i] = macroblocks[i].variation;
        if (!still || qp < m_codedAt[i]) m_codedAt[i] = static_cast<std::int8_t>(qp);
    }
    if (kind == Kind::refresh) {
        m_bucket = std::min(m_size, m_bucket + m_share);  // a frame time with no motion
        return;
    }
    if (p.change > 0) {
        m_lastChange = p.change;
        m_lastQp = qp;
    }
    // A frame that even the coarsest quantiser could not keep near its budget (a keyframe of a
    // detailed 4K screen) holds back at most a few pictures, not as many as its bytes would.
    m_bucket = std::clamp(m_bucket - static_cast<double>(bytes) + m_share, -kMostOwed * m_share, m_size);
}

}  // namespace tolvan::video
