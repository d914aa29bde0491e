/*
 * Appends each picture and its time stamp to a list under a mutex, and returns copies, so a test
 * can read them while capturing goes on.
 */
#include "room/testing/RecordingCapturer.h"

namespace tolvan::room {

void RecordingCapturer::capture(const video::I420Frame &frame, std::int64_t timestampNs) {
    const std::lock_guard lock(m_mutex);
    m_captures.push_back({frame, timestampNs});
}

std::vector<RecordingCapturer::Capture> RecordingCapturer::captures() const {
    const std::lock_guard lock(m_mutex);
    return m_captures;
}

std::size_t RecordingCapturer::captureCount() const {
    const std::lock_guard lock(m_mutex);
    return m_captures.size();
}

}  // namespace tolvan::room
