#pragma once
#include <cstdint>
#include <vector>

namespace tolvan::video {

// One compressed picture (for H.264 one access unit in Annex B form, parameter sets included
// before every keyframe), as an encoder made it and a decoder of the same codec takes it.
struct EncodedVideoFrame {
    std::vector<std::uint8_t> data;
    bool keyframe = false;  // decodable on its own; every later frame builds on it
    int width = 0;
    int height = 0;
    std::int64_t timestampNs = 0;  // the picture's capture time
};

}  // namespace tolvan::video
