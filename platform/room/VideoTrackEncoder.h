#pragma once
#include "room/BufferCapturer.h"
#include "video/VideoEncoder.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolvan::room {

// The buffer capturer of WebSocketRoom's video tracks: it encodes the newest picture on its
// own thread the moment one is there (a picture that arrives while an older one waits replaces
// it) and hands each encoded frame, as a room video message, to the sink it is bound to while
// the track is published. It keeps the last picture, so that a keyframe asked for on a still
// screen goes out at once. While no new picture comes, it spends each idle frame time on the
// encoder's refresh of the still picture, until the encoder says it is done; then it sends
// nothing until the next picture. Thread-safe.
class VideoTrackEncoder final : public BufferCapturer {
public:
    // Takes one room video message; called on the encoding thread.
    using Sink = std::function<void(QByteArray message)>;

    // `owner` names the room that made the track.
    // Throws video::VideoCodecError(invalidSettings).
    VideoTrackEncoder(const void *owner, const video::VideoEncoderSettings &settings);
    ~VideoTrackEncoder() override;

    void capture(const video::I420Frame &frame, std::int64_t timestampNs) override;

    const void *owner() const { return m_owner; }
    video::VideoCodec codec() const { return m_codec; }
    // From now on frames go to `sink` as frames of the track `sid`, starting with a keyframe of
    // the last picture. When bind() or unbind() returns, the former sink is no longer called.
    void bind(std::string sid, Sink sink);
    void unbind();
    // The next frame is a keyframe; with no new picture waiting, the last one is sent again.
    void requestKeyframe();

private:
    void run();
    void send(const video::EncodedVideoFrame &encoded);

    const void *m_owner;
    std::unique_ptr<video::VideoEncoder> m_encoder;  // encode() is the encoding thread's alone
    video::VideoCodec m_codec;
    std::chrono::nanoseconds m_frameTime;  // between two refresh frames
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<video::I420Frame> m_waiting;  // the newest picture not yet encoded
    video::I420Frame m_last;                     // the last picture, encoded or not
    bool m_resendLast = false;
    bool m_stopping = false;
    std::mutex m_sinkMutex;  // held while the sink is called
    std::string m_sid;
    Sink m_sink;
    std::thread m_thread;  // last: it starts once everything above is there
};

}  // namespace tolvan::room
