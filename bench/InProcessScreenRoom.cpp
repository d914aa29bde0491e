/*
 * Encodes captured pictures on one thread and decodes them on another, noting the stamp of what
 * comes out. A picture goes from the track's Capturer into a single slot, from there through
 * encodeLoop into a queue, and on through decodeLoop to the recorder. Slot, queue and stop flag
 * share one mutex and one condition variable; the figures read from outside are atomics.
 */
#include "InProcessScreenRoom.h"

#include "room/BufferCapturer.h"
#include "video/VideoCodecError.h"
#include "video/VideoDecoder.h"

#include <ctime>

namespace tolvan::bench {

class InProcessScreenRoom::Capturer final : public room::BufferCapturer {
public:
    explicit Capturer(InProcessScreenRoom &room) : m_room(room) {}
    void capture(const video::I420Frame &frame, std::int64_t timestampNs) override {
        {
            const std::lock_guard lock(m_room.m_mutex);
            // Replaces a picture the encoder has not fetched yet: if 2 and 3 arrive while 1 is
            // being encoded, 2 is dropped and 3 comes next.
            m_room.m_picture.emplace(frame, timestampNs);
        }
        // Both loops wait on this one variable, so notifying a single thread could wake the wrong
        // one.
        m_room.m_wake.notify_all();
    }

private:
    InProcessScreenRoom &m_room;
};

InProcessScreenRoom::InProcessScreenRoom(const video::VideoEncoderSettings &settings, StampRecorder &recorder)
    : m_encoder(video::VideoEncoder::make(settings)), m_recorder(recorder) {
    m_encodeThread = std::thread([this] { encodeLoop(); });
    m_decodeThread = std::thread([this] { decodeLoop(); });
}

InProcessScreenRoom::~InProcessScreenRoom() {
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock so that a loop about to wait cannot miss it. Both loops check it
        // before taking work, so what is still queued is dropped.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_encodeThread.join();
    m_decodeThread.join();
}

std::shared_ptr<room::LocalVideoTrack> InProcessScreenRoom::createVideoTrack(std::string name, room::TrackSource source,
                                                                             room::VideoCaptureOptions options) {
    return std::make_shared<room::LocalVideoTrack>(std::move(name), source, options, std::make_shared<Capturer>(*this));
}

void InProcessScreenRoom::encodeLoop() {
    for (;;) {
        std::pair<video::I420Frame, std::int64_t> picture;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_picture; });
            if (m_stopping) return;
            picture = std::move(*m_picture);
            m_picture.reset();
        }
        auto encoded = m_encoder->encode(picture.first.withTimestamp(picture.second));
        if (!encoded) continue;
        m_bytes += encoded->data.size();
        ++m_frames;
        {
            const std::lock_guard lock(m_mutex);
            // A queue, unlike the slot for pictures, since a later frame may need the earlier ones
            // to decode.
            m_encoded.push_back(std::move(*encoded));
        }
        m_wake.notify_all();
    }
}

void InProcessScreenRoom::decodeLoop() {
    const auto decoder = video::VideoDecoder::make(m_encoder->codec());
    for (;;) {
        video::EncodedVideoFrame frame;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_encoded.empty(); });
            if (m_stopping) return;
            frame = std::move(m_encoded.front());
            m_encoded.pop_front();
        }
        video::I420Frame picture;
        try {
            picture = decoder->decode(frame.data.data(), frame.data.size(), frame.timestampNs);
        } catch (const video::VideoCodecError &) {
            // The picture stays null here, so a failed frame is recorded once, as unreadable.
            m_recorder.shown(std::nullopt);
        }
        if (!picture.isNull()) {
            using Plane = video::I420Frame::Plane;
            m_recorder.shown(readStamp([&](int x, int y) {
                return picture.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * picture.stride(Plane::Y) + x] > 128;
            }));
        }
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        // The clock gives this thread's total since it began, so it is stored, not added: 2 s and
        // 500,000,000 ns make 2,500,000,000.
        m_decoderCpuNs = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
}

}  // namespace tolvan::bench
