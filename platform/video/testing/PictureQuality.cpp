/*
 * Scores a decoded picture against its source by comparing luma samples at the same coordinates.
 * Both measures first settle the area's open edges from the source's size, then read the two
 * pictures through luma(), which steps by each picture's own stride.
 */
#include "video/testing/PictureQuality.h"

#include <cmath>

namespace tolvan::video {

namespace {

using Plane = I420Frame::Plane;

Area resolved(const I420Frame &picture, Area area) {
    if (area.x1 < 0) area.x1 = picture.width();
    if (area.y1 < 0) area.y1 = picture.height();
    return area;
}

int luma(const I420Frame &f, int x, int y) {
    return f.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * f.stride(Plane::Y) + x];
}

}  // namespace

double lumaPsnr(const I420Frame &source, const I420Frame &decoded, Area area) {
    area = resolved(source, area);
    double squares = 0;
    for (int y = area.y0; y < area.y1; ++y) {
        for (int x = area.x0; x < area.x1; ++x) {
            const double d = luma(source, x, y) - luma(decoded, x, y);
            squares += d * d;
        }
    }
    const double mse = squares / (static_cast<double>(area.x1 - area.x0) * (area.y1 - area.y0));
    // Identical pixels would divide by zero, hence the fixed 99. An error of 1 in every pixel
    // gives an mse of 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double lumaSsim(const I420Frame &source, const I420Frame &decoded, Area area) {
    area = resolved(source, area);
    // c1 and c2 keep the quotient defined for flat or black windows, whose variances or means are
    // zero.
    constexpr double c1 = (0.01 * 255) * (0.01 * 255);
    constexpr double c2 = (0.03 * 255) * (0.03 * 255);
    constexpr int kWindow = 8;
    double total = 0;
    int windows = 0;
    // Windows overlap by half and must fit whole: a width of 16 gives x = 0, 4 and 8, while a
    // width of 10 gives only x = 0 and leaves the last two columns unmeasured.
    for (int y = area.y0; y + kWindow <= area.y1; y += kWindow / 2) {
        for (int x = area.x0; x + kWindow <= area.x1; x += kWindow / 2) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int dy = 0; dy < kWindow; ++dy) {
                for (int dx = 0; dx < kWindow; ++dx) {
                    const double a = luma(source, x + dx, y + dy);
                    const double b = luma(decoded, x + dx, y + dy);
                    sa += a;
                    sb += b;
                    saa += a * a;
                    sbb += b * b;
                    sab += a * b;
                }
            }
            constexpr double n = kWindow * kWindow;
            const double ma = sa / n, mb = sb / n;
            // Mean of squares minus square of the mean, so one pass over the window is enough.
            const double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
            total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows == 0 ? 1.0 : total / windows;
}

}  // namespace tolvan::video
