#pragma once
#include "async/OneShot.h"
#include "room/Room.h"
#include "room/testing/RecordingCapturer.h"

#include <map>
#include <mutex>
#include <optional>

namespace tolvan::room {

// The room of the models' tests. It records what the code under test asked of it, answers as the
// test scripted, and plays the server's events: each event method calls the delegate at once, on
// the calling thread, as the real room would on its event thread. Thread-safe.
class RecordingRoom final : public Room {
public:
    struct ConnectCall {
        QString url;
        QString token;
    };
    struct SentData {
        QByteArray data;
        std::string topic;
        DataReliability reliability = DataReliability::Reliable;
        std::vector<std::string> destinations;
    };

    // `local` is the participant a successful connect() makes this client.
    explicit RecordingRoom(RoomParticipant local = {"PA_local", "local"});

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

    // What the code under test did.
    RoomDelegate *delegate() const;
    std::vector<ConnectCall> connectCalls() const;
    bool isConnected() const;  // joined and not reconnecting
    int disconnectCount() const;
    std::vector<SentData> sentData() const;
    std::vector<std::shared_ptr<LocalVideoTrack>> createdTracks() const;
    std::vector<LocalTrackPublication> publications() const;  // published now, in publishing order
    std::vector<std::string> unpublishedSids() const;
    // The capturer of a track this room made; null for a track without one.
    static RecordingCapturer *capturerOf(const LocalVideoTrack &track);

    // Scripting. A held call waits until it is completed or failed; its stop token still cancels it.
    void failNextConnect(RoomError error);
    void holdNextConnect();
    bool connectIsHeld() const;
    void completeHeldConnect();
    void failHeldConnect(RoomError error);
    // Every publishData() throws `error` until it is cleared with none.
    void failPublishData(std::optional<RoomError> error);
    void failNextPublishTrack(RoomError error);
    void holdNextPublishTrack();
    bool publishTrackIsHeld() const;
    void completeHeldPublishTrack();
    // Tracks made from now on have no buffer capturer (the platform could not give one).
    void makeTracksWithoutCapturer(bool withoutCapturer);
    // Publications get the ids "TR_1", "TR_2", ... unless the next one is named here.
    void setNextTrackSid(std::string sid);

    // The server's events.
    void addRemoteParticipant(const RoomParticipant &participant);
    void removeRemoteParticipant(const RoomParticipant &participant);
    void receiveData(const RoomParticipant &from, const QByteArray &data, const std::string &topic);
    // Subscribes this client to a track of `from`; the returned track renders what the test plays.
    std::shared_ptr<RemoteVideoTrack> subscribeTrack(const RoomParticipant &from, std::string sid,
                                                     TrackSource source = TrackSource::ScreenShare,
                                                     std::string name = "screen");
    // Reports a track of `from` that this client cannot show, as a room does for a codec it
    // cannot decode.
    void refuseTrack(const RoomParticipant &from, std::string sid, RoomError refusal,
                     TrackSource source = TrackSource::ScreenShare, std::string name = "screen");
    void startReconnecting();
    void completeReconnecting();
    // The room ends on the server's side: not connected afterwards.
    void endRoom(RoomError error);

private:
    template <class Call>
    void notify(Call &&call);

    RoomParticipant m_local;
    mutable std::mutex m_mutex;
    mutable std::recursive_mutex m_delegateMutex;  // held while the delegate is called, as the real room does
    RoomDelegate *m_delegate = nullptr;
    std::vector<ConnectCall> m_connectCalls;
    bool m_connected = false;
    bool m_reconnecting = false;
    int m_disconnects = 0;
    std::vector<RoomParticipant> m_remote;
    std::vector<SentData> m_sent;
    std::vector<std::shared_ptr<LocalVideoTrack>> m_tracks;
    std::vector<LocalTrackPublication> m_publications;
    std::vector<std::string> m_unpublished;
    std::optional<RoomError> m_nextConnectFailure;
    std::optional<async::OneShot<bool>> m_heldConnect;
    bool m_holdNextConnect = false;
    std::optional<RoomError> m_publishDataFailure;
    std::optional<RoomError> m_nextPublishTrackFailure;
    std::optional<async::OneShot<bool>> m_heldPublishTrack;
    bool m_holdNextPublishTrack = false;
    bool m_withoutCapturer = false;
    std::optional<std::string> m_nextSid;
    int m_sidCounter = 0;
};

}  // namespace tolvan::room
