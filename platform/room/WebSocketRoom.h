#pragma once
#include "async/Clock.h"
#include "room/Room.h"
#include "video/VideoEncoder.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tolvan::room {

class RoomConnection;
class VideoTrackEncoder;

// The room client of the room protocol over one WebSocket ("ws" or "wss"): the room's event
// thread reads and writes the socket and calls the delegate; each published track encodes on
// a thread of its own, and each subscribed track decodes and renders on another. A connection
// that drops is resumed for up to `resumeWindow` (reconnecting, then reconnected, or
// disconnected with connectionLost). Time-outs run on the injected clock.
class WebSocketRoom final : public Room {
public:
    struct Options {
        std::chrono::milliseconds joinTimeout{15'000};
        std::chrono::milliseconds publishTimeout{10'000};
        std::chrono::milliseconds resumeWindow{10'000};
        QList<QSslCertificate> extraCaCertificates;  // trusted for wss besides the system's
        video::VideoEncoderSettings encoder;  // of every track this room makes
    };

    // `clock` must outlive the room. Main thread.
    explicit WebSocketRoom(async::Clock &clock);
    WebSocketRoom(async::Clock &clock, Options options);
    // Leaves the room if it is joined. Main thread.
    ~WebSocketRoom() override;

    void setDelegate(RoomDelegate *delegate) override;
    QCoro::Task<> connect(std::stop_token stop, QString url, QString token) override;
    QCoro::Task<> disconnect() override;
    std::optional<RoomParticipant> localParticipant() const override;
    std::vector<RoomParticipant> remoteParticipants() const override;
    void publishData(const QByteArray &data, const std::string &topic, DataReliability reliability,
                     const std::vector<std::string> &destinations = {}) override;
    std::shared_ptr<LocalVideoTrack> createVideoTrack(std::string name, TrackSource source,
                                                      VideoCaptureOptions options) override;
    QCoro::Task<LocalTrackPublication> publishTrack(std::stop_token stop,
                                                    std::shared_ptr<LocalVideoTrack> track) override;
    QCoro::Task<> unpublishTrack(LocalTrackPublication publication) override;

    // The address the room connects to for `url`: ws or wss with the room endpoint as path when
    // the path is empty; none for any other URL.
    static std::optional<QUrl> endpointFor(const QString &url);

private:
    template <class F>
    void onEventThread(F &&f);
    void schedule(std::chrono::milliseconds delay, std::function<void()> onEventThread);
    std::shared_ptr<VideoTrackEncoder> encoderOf(const LocalVideoTrack &track) const;

    async::Clock &m_clock;
    Options m_options;
    QObject m_mainThread;  // receives the event thread's timer requests
    QThread m_thread;
    RoomConnection *m_connection = nullptr;  // lives on m_thread
    std::set<async::Clock::TimerId> m_timers;  // main thread
    mutable std::mutex m_tracksMutex;
    std::vector<std::weak_ptr<VideoTrackEncoder>> m_encoders;
    std::atomic<int> m_nextCid{1};
    bool m_connectCalled = false;  // main thread
};

}  // namespace tolvan::room
