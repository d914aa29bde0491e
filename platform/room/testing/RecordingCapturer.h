#pragma once
#include "room/BufferCapturer.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvan::room {

// The buffer capturer of RecordingRoom's tracks: it keeps every picture it is handed, with its
// time stamp, in order. Thread-safe.
class RecordingCapturer final : public BufferCapturer {
public:
    struct Capture {
        video::I420Frame frame;
        std::int64_t timestampNs = 0;
    };

    void capture(const video::I420Frame &frame, std::int64_t timestampNs) override;

    std::vector<Capture> captures() const;
    std::size_t captureCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Capture> m_captures;
};

}  // namespace tolvan::room
