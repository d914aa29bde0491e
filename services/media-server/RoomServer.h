#pragma once
#include "AccessTokenVerifier.h"
#include "MediaRoom.h"
#include "async/Clock.h"
#include "media/RoomClientMessage.h"
#include "media/RoomLeaveReason.h"
#include "media/RoomRefusal.h"

#include <QObject>
#include <QWebSocketServer>

#include <chrono>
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
// its place again with the key of its join answer. Main thread only.
class RoomServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds joinTimeout{10'000};   // from the open connection to its join
        std::chrono::milliseconds resumeWindow{10'000};  // a dropped participant waits this long
        std::chrono::milliseconds pingInterval{5'000};
        std::chrono::milliseconds silenceLimit{15'000};  // a connection silent this long is dropped
        std::size_t maxConnections = 128;
        std::size_t maxRooms = 64;
    };

    RoomServer(async::Clock &clock, AccessTokenVerifier verifier, Options options, QObject *parent = nullptr);
    ~RoomServer() override;

    // Takes over a TCP connection whose WebSocket handshake waits in its buffer.
    void handleConnection(QTcpSocket *socket);
    // Tells every participant that the server stops, and closes every connection.
    void shutdown();

    std::size_t connectionCount() const { return m_connections.size(); }
    std::size_t roomCount() const { return m_rooms.size(); }

    // The test control. Each returns false when the room has no such participant.
    // Removes the participant, telling it so.
    bool kick(const std::string &room, const std::string &identity);
    // Cuts the participant's connection without a word; `resumable` false also forgets it, so
    // that its resume is refused.
    bool drop(const std::string &room, const std::string &identity, bool resumable);
    // Stops or restarts the video frames to the participant.
    bool pauseMedia(const std::string &room, const std::string &identity, bool paused);
    // What the server holds for the participant: its connection, queue, counters and subscriptions.
    std::optional<nlohmann::ordered_json> describe(const std::string &room, const std::string &identity) const;

private:
    struct Connection {
        QWebSocket *socket = nullptr;
        MediaRoom *room = nullptr;
        ParticipantSession *session = nullptr;
        async::Clock::TimerId joinTimer = 0;
        std::chrono::steady_clock::time_point lastHeard;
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
    void endSession(MediaRoom &room, ParticipantSession &session, std::optional<protocol::RoomLeaveReason> reason);
    void startResumeWindow(MediaRoom &room, ParticipantSession &session);
    void close(QWebSocket *socket);
    Connection *connectionOf(const ParticipantSession &session);
    MediaRoom *roomNamed(const std::string &name) const;
    void dropEmptyRoom(const std::string &name);
    void schedulePing();
    void ping();

    async::Clock &m_clock;
    AccessTokenVerifier m_verifier;
    Options m_options;
    QWebSocketServer m_server;
    std::map<QWebSocket *, Connection> m_connections;
    std::map<std::string, std::unique_ptr<MediaRoom>> m_rooms;
    async::Clock::TimerId m_pingTimer = 0;
};

}  // namespace tolvan::mediaserver
