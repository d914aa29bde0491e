#pragma once
#include "video/I420Frame.h"

#include <vector>

namespace tolvan::video {

// What the screen encoder's rate control knows of one 16 x 16 macroblock of a picture.
struct Macroblock {
    bool unchanged = false;  // its luma and chroma are exactly those of the picture before
    float variation = 0;     // how much its luma varies within itself (0 when unchanged: not measured)
    float change = 0;        // what coding it costs: the lesser of its variation and its difference from before
};

// Measures every macroblock of `now` (rows of ceil(width / 16)) against `before`, a picture of
// the same size, or none for a keyframe (every macroblock then costs its variation). Variation is
// the sum of absolute differences between neighbouring luma pixels, on every other row, doubled;
// difference the sum of absolute luma differences from the same place in `before`.
void measureMacroblocks(const I420Frame &now, const I420Frame *before, std::vector<Macroblock> &macroblocks);

}  // namespace tolvan::video
