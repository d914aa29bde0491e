#pragma once
#include "async/OneShot.h"
#include "media/RoomPermissions.h"
#include "media/RoomServerMessage.h"
#include "room/LocalTrackPublication.h"
#include "room/RemoteTrackDecoder.h"
#include "room/RoomDelegate.h"
#include "room/VideoTrackEncoder.h"

#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;

namespace tolvan::room {

class Room;

// The network side of WebSocketRoom, on the room's event thread: the WebSocket, the reading of
// the server's messages, the participants and tracks, the resume of a dropped connection, and
// the delegate's calls. WebSocketRoom calls the methods marked "event thread" through queued
// calls; the others are thread-safe.
class RoomConnection : public QObject {
    Q_OBJECT
public:
    enum class State { idle, connecting, connected, reconnecting, closed };
    // Runs `onEventThread` on the event thread after `delay` of the injected clock.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> onEventThread)>;

    RoomConnection(Room &room, Scheduler scheduler, std::chrono::milliseconds resumeWindow,
                   QList<QSslCertificate> extraCaCertificates);
    ~RoomConnection() override;

    // Thread-safe.
    State state() const { return m_state.load(); }
    void setDelegate(RoomDelegate *delegate);
    std::optional<RoomParticipant> localParticipant() const;
    std::vector<RoomParticipant> remoteParticipants() const;
    protocol::RoomPermissions permissions() const;

    // Event thread.
    void open(QUrl url, QString token, async::OneShot<bool> joined);
    void publish(std::string cid, std::shared_ptr<LocalVideoTrack> track, std::shared_ptr<VideoTrackEncoder> encoder,
                 async::OneShot<LocalTrackPublication> published);
    void forgetPublish(const std::string &cid);
    void unpublish(const std::string &sid);
    // Reliable data sent while reconnecting waits for the resume, in order; too much of it ends
    // the room (connectionLost).
    void sendData(QByteArray data, std::string topic, bool reliable, std::vector<std::string> destinations);
    void sendVideo(const std::string &sid, const QByteArray &message);
    // Leaves the room (when joined) and closes, telling the delegate nothing.
    void leave();

private:
    struct RemoteParticipantState {
        RoomParticipant participant;
        std::vector<protocol::RoomTrackInfo> tracks;
    };
    struct OutgoingData {
        QByteArray data;
        std::string topic;
        bool reliable;
        std::vector<std::string> destinations;
    };
    struct PendingPublish {
        std::shared_ptr<LocalVideoTrack> track;
        std::shared_ptr<VideoTrackEncoder> encoder;
        async::OneShot<LocalTrackPublication> published;
    };

    void openSocket();
    void onConnected(QWebSocket *socket);
    void onText(QWebSocket *socket, const QString &text);
    void onBinary(QWebSocket *socket, const QByteArray &message);
    void onDisconnected(QWebSocket *socket);
    void onJoined(const protocol::RoomServerMessage::Joined &joined);
    void handle(const protocol::RoomServerMessage &message);
    void startResume();
    void attemptResume(int episode);
    void giveUp(int episode);
    // Ends the room: `error` goes to the delegate unless none.
    void end(std::optional<RoomError> error);
    void failJoin(RoomError error);
    void addParticipant(const protocol::RoomParticipantInfo &info, bool announce);
    void removeParticipant(const std::string &sid);
    void subscribe(const RoomParticipant &publisher, const protocol::RoomTrackInfo &track);
    void sendText(const std::string &text);
    void writeData(const OutgoingData &outgoing);
    template <class Call>
    void notify(Call &&call);

    Room &m_room;
    Scheduler m_schedule;
    std::chrono::milliseconds m_resumeWindow;
    QList<QSslCertificate> m_extraCaCertificates;
    std::atomic<State> m_state{State::idle};

    // Event thread.
    QWebSocket *m_socket = nullptr;
    QUrl m_url;
    QString m_token;
    std::optional<async::OneShot<bool>> m_joined;
    std::string m_resumeKey;
    int m_episode = 0;  // counts the drops; a timer of an earlier one does nothing
    int m_attempt = 0;
    std::map<std::string, PendingPublish> m_pendingPublishes;         // by cid
    std::map<std::string, std::shared_ptr<VideoTrackEncoder>> m_publications;  // by sid
    std::map<std::string, bool> m_uplinkCongested;                    // by sid
    std::map<std::string, std::unique_ptr<RemoteTrackDecoder>> m_decoders;     // by track sid
    std::vector<OutgoingData> m_held;  // reliable data sent while reconnecting, in order
    qsizetype m_heldBytes = 0;

    mutable std::mutex m_infoMutex;
    std::optional<RoomParticipant> m_local;
    protocol::RoomPermissions m_permissions;
    std::vector<RemoteParticipantState> m_remote;  // in joining order

    std::recursive_mutex m_delegateMutex;  // held while the delegate is called
    RoomDelegate *m_delegate = nullptr;
};

}  // namespace tolvan::room
