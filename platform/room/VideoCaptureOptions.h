#pragma once

namespace tolvan::room {

// The nominal picture of a local video track, announced to subscribers with the track. Frames
// are encoded at the size they are captured in; the options do not scale them.
struct VideoCaptureOptions {
    int width = 1920;
    int height = 1080;
    int maxFps = 15;
    friend bool operator==(const VideoCaptureOptions &, const VideoCaptureOptions &) = default;
};

}  // namespace tolvan::room
