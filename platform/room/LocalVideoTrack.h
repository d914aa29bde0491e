#pragma once
#include "room/BufferCapturer.h"
#include "room/TrackSource.h"
#include "room/VideoCaptureOptions.h"

#include <memory>
#include <string>

namespace tolvan::room {

// A video track of this participant, fed with pictures through its capturer. Made by
// Room::createVideoTrack; it sends nothing until it is published. Thread-safe.
class LocalVideoTrack {
public:
    LocalVideoTrack(std::string name, TrackSource source, VideoCaptureOptions options,
                    std::shared_ptr<BufferCapturer> capturer)
        : m_name(std::move(name)), m_source(source), m_options(options), m_capturer(std::move(capturer)) {}

    const std::string &name() const { return m_name; }
    TrackSource source() const { return m_source; }
    const VideoCaptureOptions &options() const { return m_options; }
    // The buffer capturer that feeds the track; none when the track cannot take pictures.
    BufferCapturer *capturer() const { return m_capturer.get(); }

private:
    std::string m_name;
    TrackSource m_source;
    VideoCaptureOptions m_options;
    std::shared_ptr<BufferCapturer> m_capturer;
};

}  // namespace tolvan::room
