#pragma once
#include <cstdint>
#include <vector>

namespace tolvan::video {

// One compressed VP8 frame, as the encoder made it and the decoder takes it.
struct EncodedVideoFrame {
    std::vector<std::uint8_t> data;
    bool keyframe = false;  // decodable on its own; every later frame builds on it
    int width = 0;
    int height = 0;
    std::int64_t timestampNs = 0;  // the picture's capture time
};

}  // namespace tolvan::video
