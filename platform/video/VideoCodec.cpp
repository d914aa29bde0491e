/*
 * Turns codecs into wire names and back; codecNamed() searches through nameOf(), so both
 * directions agree on the spelling.
 */
#include "video/VideoCodec.h"

namespace tolvan::video {

std::string_view nameOf(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return "h264";
        case VideoCodec::vp8:
            return "vp8";
    }
    return "h264";
}

std::optional<VideoCodec> codecNamed(std::string_view name) {
    // A new codec must join this list to be found by name.
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::vp8}) {
        if (nameOf(codec) == name) return codec;
    }
    return std::nullopt;
}

}  // namespace tolvan::video
