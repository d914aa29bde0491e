#pragma once
#include "video/I420Frame.h"

namespace tolvan::video {

// How near a decoded picture is to its source, over the luma of the rectangle [x0, x1) x
// [y0, y1) (the whole picture by default). Both pictures must cover the rectangle.
struct Area {
    int x0 = 0;
    int y0 = 0;
    int x1 = -1;  // -1: the picture's width or height
    int y1 = -1;
};

// Peak signal-to-noise ratio in dB; 99 for identical pixels.
double lumaPsnr(const I420Frame &source, const I420Frame &decoded, Area area = {});
// Mean structural similarity over 8 x 8 windows (stride 4), 1 for identical pixels.
double lumaSsim(const I420Frame &source, const I420Frame &decoded, Area area = {});

}  // namespace tolvan::video
