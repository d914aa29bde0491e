#include "support/TestPictures.h"

#include <algorithm>

namespace tolvan::mediaserver::testing {

video::I420Frame testPicture(int width, int height, int step) {
    using Plane = video::I420Frame::Plane;
    video::I420Frame frame(width, height);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        const int w = frame.planeWidth(plane);
        const int h = frame.planeHeight(plane);
        const int scale = plane == Plane::Y ? 1 : 2;
        const int boxX = (step * 9) % std::max(1, width - width / 4);
        for (int y = 0; y < h; ++y) {
            std::uint8_t *row = frame.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * frame.stride(plane);
            for (int x = 0; x < w; ++x) {
                const bool inBox = x * scale >= boxX && x * scale < boxX + width / 4 && y * scale >= height / 3 &&
                                   y * scale < height / 3 + height / 4;
                row[x] = static_cast<std::uint8_t>(inBox ? 220 : (plane == Plane::Y ? 40 + x * 150 / w : 128));
            }
        }
    }
    return frame;
}

}  // namespace tolvan::mediaserver::testing
