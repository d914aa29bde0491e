#pragma once
#include "AccessTokenVerifier.h"
#include "MediaRoom.h"
#include "async/Clock.h"
#include "media/RoomClientMessage.h"
#include "media/RoomLimits.h"
#include "media/RoomLeaveReason.h"
#include "media/RoomRefusal.h"

#include <QObject>
#include <QWebSocketServer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QTcpSocket;
class QWebSocket;

namespace tolvan::mediaserver {

// The room server: one WebSocket per participant, joined with an access token; rooms exist from
// their first join and end with their last participant. A participant whose connection drops
// without leaving stays in its room for the resume window, unseen by the others, and may take
// its place again with the key of its join answer; reliable data for it waits meanwhile. A
// connection that has not joined yet holds a slot of its own kind: it must join within a few
// seconds with a small message, and when their slots are full the longest waiting one makes room
// for a newcomer, so that connections without a join never keep a participant out. Refused joins
// are logged as a count per interval. Main thread only.
class RoomServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds joinTimeout{3'000};    // from the open connection to its join
        std::chrono::milliseconds resumeWindow{10'000};  // a dropped participant waits this long
        std::chrono::milliseconds pingInterval{5'000};
        std::chrono::milliseconds silenceLimit{15'000};  // a connection silent this long is dropped
        std::chrono::milliseconds refusalLogInterval{60'000};
        std::size_t maxConnections = 128;  // participants, whether connected or waiting for a resume
        std::size_t maxUnjoined = 32;      // connections waiting for their join
        std::size_t maxRooms = 64;
        // Where log lines go; standard error when empty.
        std::function<void(const std::string &)> log;
    };
    // The largest message a connection may send before it has joined: a join with the largest token.
    static constexpr std::size_t kMaxJoinMessageBytes = protocol::RoomLimits::maxTokenLength + 1024;

    RoomServer(async::Clock &clock, AccessTokenVerifier verifier, Options options, QObject *parent = nullptr);
    ~RoomServer() override;

    // Takes over a TCP connection whose WebSocket handshake waits in its buffer.
    void handleConnection(QTcpSocket *socket);
    // Tells every participant that the server stops, and closes every connection.
    void shutdown();

    std::size_t connectionCount() const { return m_connections.size(); }
    std::size_t unjoinedCount() const;
    std::size_t roomCount() const { return m_rooms.size(); }

    // The test control. Each returns false when the room has no such participant.
    // Removes the participant, telling it so.
    bool kick(const std::string &room, const std::string &identity);
    // Cuts the participant's connection without a word; `resumable` false also forgets it, so
    // that its resume is refused.
    bool drop(const std::string &room, const std::string &identity, bool resumable);
    // Stops or restarts the video frames to the participant.
    bool pauseMedia(const std::string &room, const std::string &identity, bool paused);
    // What the server holds for the participant: its connection, queue, held data, counters and subscriptions.
    std::optional<nlohmann::ordered_json> describe(const std::string &room, const std::string &identity) const;

private:
    struct Connection {
        QWebSocket *socket = nullptr;
        std::uint64_t order = 0;    // in the order connections opened
        MediaRoom *room = nullptr;
        ParticipantSession *session = nullptr;
        async::Clock::TimerId joinTimer = 0;
        std::chrono::steady_clock::time_point lastHeard;
        bool heardSincePing = true;
        int unansweredPings = 0;
        bool leaving = false;  // the participant said it leaves
    };

    void onNewConnection();
    void onText(QWebSocket *socket, const QString &text);
    void onBinary(QWebSocket *socket, const QByteArray &message);
    void onDisconnected(QWebSocket *socket);
    void join(Connection &connection, const protocol::RoomClientMessage::Join &join);
    void handle(Connection &connection, const protocol::RoomClientMessage &message);
    // Refuses the connection's join or request and closes it.
    void refuse(Connection &connection, protocol::RoomRefusal reason);
    // Removes a session from its room; its connection, if any, is told `reason` and closed.
    void endSession(MediaRoom &room, ParticipantSession &session, std::optional<protocol::RoomLeaveReason> reason,
                    bool keepRoom = false);
    // The connection has joined as `session`: it may now send what its grant allows.
    void admit(Connection &connection, MediaRoom &room, ParticipantSession &session);
    std::size_t participantCount() const;
    void startResumeWindow(MediaRoom &room, ParticipantSession &session);
    void close(QWebSocket *socket);
    Connection *connectionOf(const ParticipantSession &session);
    MediaRoom *roomNamed(const std::string &name) const;
    void dropEmptyRoom(const std::string &name);
    void schedulePing();
    void ping();
    void heard(Connection &connection);
    bool closeOldestUnjoined();
    void countRefusal(const char *why);
    void logRefusals();

    async::Clock &m_clock;
    AccessTokenVerifier m_verifier;
    Options m_options;
    QWebSocketServer m_server;
    std::map<QWebSocket *, Connection> m_connections;
    std::map<std::string, std::unique_ptr<MediaRoom>> m_rooms;
    async::Clock::TimerId m_pingTimer = 0;
    std::uint64_t m_opened = 0;
    std::map<std::string, std::uint64_t> m_refusals;  // since the last log line, by reason
    async::Clock::TimerId m_refusalLogTimer = 0;
};

}  // namespace tolvan::mediaserver
