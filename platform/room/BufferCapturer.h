#pragma once
#include "video/I420Frame.h"

#include <cstdint>

namespace tolvan::room {

// The entry of a local video track that accepts pictures. Any thread; capture() never blocks for
// long: the picture is taken over (shared, not copied) and encoded on the track's own thread,
// newest first, so a picture that arrives while an older one waits replaces it.
class BufferCapturer {
public:
    virtual ~BufferCapturer() = default;
    // `timestampNs` is the capture time on the system uptime clock; it replaces the frame's own.
    virtual void capture(const video::I420Frame &frame, std::int64_t timestampNs) = 0;
};

}  // namespace tolvan::room
