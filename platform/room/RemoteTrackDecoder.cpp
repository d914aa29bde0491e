/*
 * Queues encoded frames from any thread and decodes them in order on one worker thread, which
 * renders the pictures and requests keyframes. The mutex guards the queue and the flags shared by
 * both sides. While a keyframe is awaited the queue stays empty, and only a pushed keyframe ends
 * that state.
 */
#include "room/RemoteTrackDecoder.h"

#include "video/MediaThreadPriority.h"
#include "video/VideoCodecError.h"
#include "video/VideoDecoder.h"

#include "log/Log.h"

namespace tolvan::room {

// The thread starts in the initializer list, so every member that run() uses must be declared
// before it.
RemoteTrackDecoder::RemoteTrackDecoder(std::shared_ptr<RemoteVideoTrack> track, video::VideoCodec codec,
                                       KeyframeRequest requestKeyframe)
    : m_track(std::move(track)),
      m_codec(codec),
      m_requestKeyframe(std::move(requestKeyframe)),
      m_thread([this] { run(); }) {}

RemoteTrackDecoder::~RemoteTrackDecoder() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Waits for a decode, render or request in progress; frames still queued are discarded. The
    // decoder must therefore not be destroyed on its own thread.
    m_thread.join();
}

void RemoteTrackDecoder::push(QByteArray message, std::size_t payloadOffset, bool keyframe, int width, int height,
                              std::int64_t timestampNs) {
    {
        const std::lock_guard lock(m_mutex);
        if (keyframe) {
            // Nothing before a keyframe is needed any more.
            m_frames.clear();
            m_awaitingKeyframe = false;
            m_asked = false;
        } else if (m_awaitingKeyframe) {
            // Without its keyframe this frame is useless, and no state changed that the worker
            // must wake for.
            return;
        } else if (m_frames.size() >= kMaxBacklog) {
            // With 8 frames waiting, a ninth that is no keyframe discards them all and itself. The
            // request flag is still false from the last keyframe, so the worker wakes and asks.
            m_frames.clear();
            m_awaitingKeyframe = true;
        }
        if (!m_awaitingKeyframe) m_frames.push_back({std::move(message), payloadOffset, width, height, timestampNs});
    }
    m_wake.notify_one();
}

void RemoteTrackDecoder::awaitKeyframe() {
    const std::lock_guard lock(m_mutex);
    m_frames.clear();
    m_awaitingKeyframe = true;
    m_asked = true;  // whoever cut the stream asks for the keyframe
}

void RemoteTrackDecoder::run() {
    video::raiseMediaThreadPriority();  // before the decoder starts its slice threads
    std::unique_ptr<video::VideoDecoder> decoder;
    try {
        decoder = video::VideoDecoder::make(m_codec);
    } catch (const video::VideoCodecError &e) {
        qCWarning(log::hostConnection, "Screen decoder did not start: %s (%s)", e.what(), e.detail().c_str());
        // Frames may still be pushed after this, but the backlog limit keeps the undrained queue
        // at 8 or fewer.
        return;  // the track stays without pictures
    }
    for (;;) {
        Frame frame;
        bool ask = false;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_frames.empty() || (m_awaitingKeyframe && !m_asked); });
            // Checked before the queue, so stopping does not wait for the backlog.
            if (m_stopping) return;
            if (m_awaitingKeyframe && !m_asked) {
                m_asked = true;
                ask = true;
            } else {
                frame = std::move(m_frames.front());
                m_frames.pop_front();
            }
        }
        if (ask) {
            // Called without the lock, so the callback may call push() or awaitKeyframe() without
            // deadlock.
            m_requestKeyframe();
            continue;
        }
        const auto *data = reinterpret_cast<const std::uint8_t *>(frame.message.constData()) + frame.payloadOffset;
        // The offset must not exceed the message size, or this unsigned subtraction wraps. A
        // 1000-byte message with offset 20 leaves 980 bytes.
        const std::size_t size = static_cast<std::size_t>(frame.message.size()) - frame.payloadOffset;
        video::I420Frame picture;
        try {
            picture = decoder->decode(data, size, frame.timestampNs);
        } catch (const video::VideoCodecError &) {
            const std::lock_guard lock(m_mutex);
            m_frames.clear();
            m_awaitingKeyframe = true;  // asks at the top of the loop
            continue;
        }
        // A null picture is no error: there is nothing to show, and decoding goes on with the next
        // frame.
        if (!picture.isNull()) m_track->render(picture.cropped(frame.width, frame.height));
    }
}

}  // namespace tolvan::room
