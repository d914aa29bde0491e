#pragma once
#include "room/RemoteVideoTrack.h"
#include "video/VideoCodec.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvan::room {

// Decodes the frames of one remote video track on its own thread, which is also the track's
// render thread: each decoded picture goes straight to the track's renderers. A stream it cannot
// follow (a frame that does not decode, or a backlog it cannot work off) is dropped up to the
// next keyframe, which it asks for once. Thread-safe.
class RemoteTrackDecoder {
public:
    // Asks the publisher for a keyframe; called on the decoding thread.
    using KeyframeRequest = std::function<void()>;
    static constexpr std::size_t kMaxBacklog = 8;

    RemoteTrackDecoder(std::shared_ptr<RemoteVideoTrack> track, video::VideoCodec codec, KeyframeRequest requestKeyframe);
    ~RemoteTrackDecoder();

    const std::shared_ptr<RemoteVideoTrack> &track() const { return m_track; }
    // One room video message whose frame starts at `payloadOffset`, of a `width` x `height`
    // picture (the decoded one may be coded a pixel larger and is cropped to it).
    void push(QByteArray message, std::size_t payloadOffset, bool keyframe, int width, int height,
              std::int64_t timestampNs);
    // The next frame to decode must be a keyframe (the stream was cut, as in a resume).
    void awaitKeyframe();

private:
    struct Frame {
        QByteArray message;
        std::size_t payloadOffset;
        int width;
        int height;
        std::int64_t timestampNs;
    };
    void run();

    std::shared_ptr<RemoteVideoTrack> m_track;
    video::VideoCodec m_codec;
    KeyframeRequest m_requestKeyframe;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Frame> m_frames;
    bool m_awaitingKeyframe = true;
    bool m_asked = true;  // a keyframe was asked for since the stream was lost (the server asks for the first)
    bool m_stopping = false;
    std::thread m_thread;  // last
};

}  // namespace tolvan::room
