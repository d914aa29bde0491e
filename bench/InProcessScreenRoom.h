#pragma once
// A room for the screen benchmark without a server: each video track it makes encodes its
// pictures with the product's screen encoder on a thread of its own, the moment one is there, and
// hands every encoded frame at once to a decoder thread, which reads the time stamp of each
// decoded picture. It stands where the room server will stand once the benchmark goes through it.
#include "ScreenBenchFigures.h"
#include "room/Room.h"
#include "video/EncodedVideoFrame.h"
#include "video/VideoEncoder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvan::bench {

class InProcessScreenRoom final : public room::Room {
public:
    InProcessScreenRoom(const video::VideoEncoderSettings &settings, StampRecorder &recorder);
    ~InProcessScreenRoom() override;

    void setDelegate(room::RoomDelegate *) override {}
    QCoro::Task<> connect(std::stop_token, QString, QString) override { co_return; }
    QCoro::Task<> disconnect() override { co_return; }
    std::optional<room::RoomParticipant> localParticipant() const override { return room::RoomParticipant{"PA_1", "host"}; }
    std::vector<room::RoomParticipant> remoteParticipants() const override { return {}; }
    void publishData(const QByteArray &, const std::string &, room::DataReliability,
                     const std::vector<std::string> &) override {}
    std::shared_ptr<room::LocalVideoTrack> createVideoTrack(std::string name, room::TrackSource source,
                                                            room::VideoCaptureOptions options) override;
    QCoro::Task<room::LocalTrackPublication> publishTrack(std::stop_token,
                                                          std::shared_ptr<room::LocalVideoTrack> track) override {
        co_return room::LocalTrackPublication{"TR_1", track};
    }
    QCoro::Task<> unpublishTrack(room::LocalTrackPublication) override { co_return; }

    std::uint64_t encodedBytes() const { return m_bytes.load(); }
    int encodedFrames() const { return m_frames.load(); }
    // CPU seconds the decoder thread (the viewer's side) has used so far; a codec's own slice
    // threads are not among them.
    double decoderCpuSeconds() const { return static_cast<double>(m_decoderCpuNs.load()) / 1e9; }

private:
    class Capturer;
    void encodeLoop();
    void decodeLoop();

    std::unique_ptr<video::VideoEncoder> m_encoder;
    StampRecorder &m_recorder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::pair<video::I420Frame, std::int64_t>> m_picture;  // newest first
    std::deque<video::EncodedVideoFrame> m_encoded;
    bool m_stopping = false;
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<int> m_frames{0};
    std::atomic<std::int64_t> m_decoderCpuNs{0};
    std::thread m_encodeThread, m_decodeThread;
};

}  // namespace tolvan::bench
