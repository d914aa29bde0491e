#pragma once
#include <optional>
#include <string_view>

namespace tolvan::video {

// The compression formats of a video track. H.264 is what every transport sends; VP8 remains
// for the comparison in the screen benchmark.
enum class VideoCodec { h264, vp8 };

// The codec's name on the wire: "h264" or "vp8".
std::string_view nameOf(VideoCodec codec);
// The codec with that wire name; none for a name this build does not know.
std::optional<VideoCodec> codecNamed(std::string_view name);

}  // namespace tolvan::video
