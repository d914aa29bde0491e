/*
 * Hands pictures from a capturing thread to an encoding thread through a one-picture slot, and
 * passes the encoded frames on to a replaceable sink. capture() and requestKeyframe() change the
 * state under m_mutex and wake run(), which takes the picture, encodes it with no lock held and
 * calls send(). The sink and its sid have a mutex of their own, so a slow sink does not hold up
 * capture(). The code never holds both mutexes at once.
 */
#include "room/VideoTrackEncoder.h"

#include "media/RoomVideoFrame.h"
#include "video/MediaThreadPriority.h"
#include "video/VideoCodecError.h"

#include "log/Log.h"

#include <algorithm>

namespace tolvan::room {

// The frame time is one second divided by the nominal rate: 15 fps gives 66,666,666 ns. A rate of
// 0 or less counts as 1, which avoids a division by zero and gives one second.
VideoTrackEncoder::VideoTrackEncoder(const void *owner, const video::VideoEncoderSettings &settings)
    : m_owner(owner),
      m_encoder(video::VideoEncoder::make(settings)),
      m_codec(m_encoder->codec()),
      m_frameTime(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1, settings.nominalFps)),
      m_thread([this] { run(); }) {}

VideoTrackEncoder::~VideoTrackEncoder() {
    {
        // Set under the mutex so that run() cannot miss it between testing its condition and going
        // to sleep. A picture still waiting is dropped, because run() tests m_stopping first.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void VideoTrackEncoder::capture(const video::I420Frame &frame, std::int64_t timestampNs) {
    if (frame.isNull()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_last = frame.withTimestamp(timestampNs);
        // Overwrites a picture that has not been taken yet, so the encoder falls behind by one
        // picture at most.
        m_waiting = m_last;
    }
    m_wake.notify_one();
}

void VideoTrackEncoder::bind(std::string sid, Sink sink) {
    {
        const std::lock_guard lock(m_sinkMutex);
        m_sid = std::move(sid);
        m_sink = std::move(sink);
    }
    // Comes after the sink is set: run() clears the resend flag even when it finds no sink, so a
    // request made earlier could be used up without a frame.
    requestKeyframe();
}

void VideoTrackEncoder::unbind() {
    // Waits for a sink call in progress, since send() holds this mutex throughout. The sink itself
    // must therefore not call bind() or unbind().
    const std::lock_guard lock(m_sinkMutex);
    m_sid.clear();
    m_sink = nullptr;
}

void VideoTrackEncoder::requestKeyframe() {
    // The encoder is told before the thread is woken, so that the resent picture is already
    // encoded as a keyframe.
    m_encoder->requestKeyframe();
    {
        const std::lock_guard lock(m_mutex);
        m_resendLast = true;
    }
    m_wake.notify_one();
}

void VideoTrackEncoder::run() {
    video::raiseMediaThreadPriority();  // the codec's slice threads start later, from this one
    bool refreshing = false;            // the last picture was encoded and may be refreshed
    for (;;) {
        video::I420Frame picture;
        {
            std::unique_lock lock(m_mutex);
            // A resend asked for before the first picture does not wake the thread, as there is
            // nothing to send. The flag stays set until that picture is taken.
            const auto work = [this] { return m_stopping || m_waiting || (m_resendLast && !m_last.isNull()); };
            if (refreshing) {
                // A frame time without a new picture is spent on the still one.
                if (!m_wake.wait_for(lock, m_frameTime, work)) {
                    // Released before the refresh is encoded, so that capture() can store a new
                    // picture meanwhile.
                    lock.unlock();
                    bool bound = false;
                    {
                        const std::lock_guard sinkLock(m_sinkMutex);
                        bound = m_sink != nullptr;
                    }
                    std::optional<video::EncodedVideoFrame> refreshed;
                    try {
                        if (bound) refreshed = m_encoder->refreshStill();
                    } catch (const video::VideoCodecError &e) {
                        qCWarning(log::hostConnection, "Screen refresh encoding failed: %s (%s)", e.what(),
                                  e.detail().c_str());
                    }
                    if (refreshed) {
                        send(*refreshed);
                    } else {
                        refreshing = false;  // done, or no one receives it: wait for the next picture
                    }
                    continue;
                }
            } else {
                m_wake.wait(lock, work);
            }
            if (m_stopping) return;
            if (m_waiting) {
                picture = *m_waiting;
                m_waiting.reset();
            } else {
                picture = m_last;  // a keyframe of the still screen
            }
            // Cleared for a new picture too, since that one already carries out the keyframe
            // request.
            m_resendLast = false;
        }
        {
            // Nothing is encoded while no one would receive it; binding asks for a keyframe.
            const std::lock_guard lock(m_sinkMutex);
            if (!m_sink) continue;
        }
        std::optional<video::EncodedVideoFrame> encoded;
        try {
            encoded = m_encoder->encode(picture);
        } catch (const video::VideoCodecError &e) {
            qCWarning(log::hostConnection, "Screen frame encoding failed: %s (%s)", e.what(), e.detail().c_str());
            continue;
        }
        // Also without a frame: a picture the encoder held back goes out in a frame time's refresh.
        refreshing = true;
        if (!encoded) continue;
        send(*encoded);
    }
}

void VideoTrackEncoder::send(const video::EncodedVideoFrame &encoded) {
    // Held from reading the sid to the end of the sink call, so a frame cannot carry one track's
    // sid into another track's sink.
    const std::lock_guard lock(m_sinkMutex);
    if (!m_sink) return;
    const protocol::RoomVideoFrame header{m_sid, encoded.keyframe, encoded.width, encoded.height, encoded.timestampNs,
                                          0};
    const std::string head = header.writeHeader();
    QByteArray message;
    message.reserve(static_cast<qsizetype>(head.size() + encoded.data.size()));
    message.append(head.data(), static_cast<qsizetype>(head.size()));
    message.append(reinterpret_cast<const char *>(encoded.data.data()), static_cast<qsizetype>(encoded.data.size()));
    m_sink(std::move(message));
}

}  // namespace tolvan::room
