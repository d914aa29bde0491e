#pragma once
#include "video/I420Frame.h"

namespace tolvan::room {

// Receives the decoded pictures of a remote video track. Called on the track's render thread,
// never on the main thread; a renderer must not block for long, nor wait for the main thread.
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    // `frame` carries the publisher's capture time stamp.
    virtual void renderFrame(const video::I420Frame &frame) = 0;
};

}  // namespace tolvan::room
