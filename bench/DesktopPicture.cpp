#include "DesktopPicture.h"

namespace tolvan::bench {

video::I420Frame desktopPicture(int step, int width, int height) {
    using Plane = video::I420Frame::Plane;
    video::I420Frame frame(width, height);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        const int w = frame.planeWidth(plane);
        const int h = frame.planeHeight(plane);
        for (int y = 0; y < h; ++y) {
            std::uint8_t *row = frame.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * frame.stride(plane);
            for (int x = 0; x < w; ++x) row[x] = plane == Plane::Y ? static_cast<std::uint8_t>(60 + x * 60 / w) : 128;
        }
    }
    std::uint8_t *luma = frame.mutableData(Plane::Y);
    const int stride = frame.stride(Plane::Y);
    // The window's place on a 1920 x 1080 screen, scaled to this one.
    const int top = 200 * height / 1080, bottom = 900 * height / 1080;
    const int left = 300 * width / 1920, right = 1600 * width / 1920;
    for (int y = top; y < bottom; ++y) {
        const int line = (y - top + step * 3) / 18;  // 18-pixel lines scrolling 3 pixels a frame
        const int inLine = (y - top + step * 3) % 18;
        for (int x = left; x < right; ++x) {
            const int glyph = (x - left) / 9;
            const unsigned hash = static_cast<unsigned>(line * 7919 + glyph * 104729) * 2654435761u;
            const bool ink = inLine > 3 && inLine < 15 && (hash >> 28) > 3 && ((hash >> (x % 9 + inLine % 7)) & 1);
            luma[static_cast<std::ptrdiff_t>(y) * stride + x] = ink ? 30 : 235;
        }
    }
    return frame;
}

}  // namespace tolvan::bench
