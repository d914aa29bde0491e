/*
 * Accepts WebSocket connections, turns a verified access token into a participant session in a
 * room, and passes later messages to that room. Connection and session have separate lives: the
 * connection record points at its session and room, while the room owns the session, which can
 * outlast a broken connection until the resume window closes. A record therefore has to let go of
 * a session before the room removes it. Handlers look their socket up first and do nothing when it
 * has no record. Timers bound the join, the resume and silence.
 */
#include "RoomServer.h"

#include "media/RoomLimits.h"
#include "media/RoomServerMessage.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <openssl/crypto.h>

#include <cstdio>

namespace tolvan::mediaserver {
namespace {

using protocol::RoomClientMessage;
using protocol::RoomRefusal;
using protocol::RoomServerMessage;

constexpr int kCloseLingerMs = 2000;  // a peer that does not answer the close is cut off
// A connection that has left this many pings unanswered, and been silent for the limit, is broken.
constexpr int kUnansweredPings = 2;

const char *outcomeName(AccessTokenVerifier::Outcome outcome) {
    switch (outcome) {
        case AccessTokenVerifier::Outcome::Valid:
            return "valid";
        case AccessTokenVerifier::Outcome::Malformed:
            return "malformed";
        case AccessTokenVerifier::Outcome::UnknownKey:
            return "unknown key";
        case AccessTokenVerifier::Outcome::BadSignature:
            return "bad signature";
        case AccessTokenVerifier::Outcome::Expired:
            return "expired";
        case AccessTokenVerifier::Outcome::NotYetValid:
            return "not yet valid";
        case AccessTokenVerifier::Outcome::NoRoomGrant:
            return "no room grant";
    }
    return "refused";
}

// The sizes are compared first because CRYPTO_memcmp reads the same length from both. Its running
// time does not depend on where the bytes differ, so a wrong resume key gives no hint of how much
// of it was right.
bool sameKey(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

QString text(const RoomServerMessage &message) { return QString::fromStdString(message.write()); }

}  // namespace

RoomServer::RoomServer(async::Clock &clock, AccessTokenVerifier verifier, Options options, QObject *parent)
    : QObject(parent),
      m_clock(clock),
      m_verifier(std::move(verifier)),
      m_options(options),
      m_server(QStringLiteral("livekit-server"), QWebSocketServer::NonSecureMode) {
    if (!m_options.log) m_options.log = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    m_server.setMaxPendingConnections(static_cast<int>(m_options.maxConnections));
    m_server.setHandshakeTimeout(std::chrono::milliseconds(10'000));
    connect(&m_server, &QWebSocketServer::newConnection, this, &RoomServer::onNewConnection);
    schedulePing();
}

RoomServer::~RoomServer() {
    if (m_pingTimer) m_clock.cancelTimer(m_pingTimer);
    if (m_refusalLogTimer) m_clock.cancelTimer(m_refusalLogTimer);
    for (auto &[socket, connection] : m_connections) {
        if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
        // The signals are cut before the abort, so that it cannot lead back into a server that is
        // being destroyed.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    m_rooms.clear();  // cancels the rooms' timers
}

// Counts records without a session. That includes connections that were refused or have left and
// are still closing, not only those that have yet to send a join.
std::size_t RoomServer::unjoinedCount() const {
    return static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                  [](const auto &entry) { return !entry.second.session; }));
}

void RoomServer::handleConnection(QTcpSocket *socket) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Until the join, the kernel keeps what a client sends beyond a join message.
    socket->setReadBufferSize(static_cast<qint64>(4 * kMaxJoinMessageBytes));
    m_server.handleConnection(socket);
}

// Finds the unjoined connection with the lowest order number, which is the one opened first, and
// cuts it off without a close handshake. Returns false when there is none to close.
bool RoomServer::closeOldestUnjoined() {
    auto oldest = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (!it->second.session && (oldest == m_connections.end() || it->second.order < oldest->second.order)) {
            oldest = it;
        }
    }
    if (oldest == m_connections.end()) return false;
    QWebSocket *socket = oldest->first;
    if (oldest->second.joinTimer) m_clock.cancelTimer(oldest->second.joinTimer);
    // The record and the signals go before the abort, so no handler deals with this socket again.
    // onDisconnected() will not run for it, which is why deleteLater() is called here.
    m_connections.erase(oldest);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    return true;
}

void RoomServer::onNewConnection() {
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        // Makes a place for the newcomer: with a limit of 3 and 3 unjoined, the oldest goes and 2
        // remain. The second condition ends the loop when nobody is left to close, as with a limit
        // of 0.
        while (unjoinedCount() >= m_options.maxUnjoined && closeOldestUnjoined()) {
        }
        socket->setParent(this);
        // Before the join, nothing but a join is read; the large frames of a publisher come after.
        socket->setMaxAllowedIncomingMessageSize(kMaxJoinMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxJoinMessageBytes);
        Connection &connection = m_connections[socket];
        connection.socket = socket;
        connection.order = ++m_opened;
        connection.lastHeard = m_clock.monotonicTime();
        // The callback looks the socket up again instead of keeping the record, which may be gone
        // by then. A timer id of 0 means that no timer is running, so it is cleared as soon as the
        // timer has fired.
        connection.joinTimer = m_clock.startTimer(m_options.joinTimeout, [this, socket] {
            const auto it = m_connections.find(socket);
            if (it == m_connections.end()) return;
            it->second.joinTimer = 0;
            if (!it->second.session) refuse(it->second, RoomRefusal::joinTimeout);
        });
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &t) { onText(socket, t); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &m) { onBinary(socket, m); });
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            if (const auto it = m_connections.find(socket); it != m_connections.end()) {
                heard(it->second);
            }
        });
        // Bytes leaving the socket are the sign that the queue went down, which lets the room ask
        // for the keyframes that a congested subscriber needs.
        connect(socket, &QWebSocket::bytesWritten, this, [this, socket] {
            const auto it = m_connections.find(socket);
            if (it != m_connections.end() && it->second.session) it->second.room->drained(*it->second.session);
        });
        // Queued: a drop seen in the middle of routing is handled once the routing is done.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onDisconnected(socket); },
                Qt::QueuedConnection);
    }
}

void RoomServer::onText(QWebSocket *socket, const QString &text) {
    const auto it = m_connections.find(socket);
    // What a leaving connection still sends during the close is ignored: its session is already
    // unlinked, so a late message would otherwise be taken for one before the join.
    if (it == m_connections.end() || it->second.leaving) return;
    Connection &connection = it->second;
    heard(connection);
    std::optional<RoomClientMessage> message;
    try {
        const QByteArray utf8 = text.toUtf8();
        message = RoomClientMessage::read(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    } catch (const protocol::DecodingError &) {
        refuse(connection, RoomRefusal::invalidRequest);
        return;
    }
    // Without a session the only acceptable message is a join; with one, handle() takes over and
    // treats a join as an error.
    if (!connection.session) {
        if (const auto *request = std::get_if<RoomClientMessage::Join>(&message->body)) {
            join(connection, *request);
        } else {
            refuse(connection, RoomRefusal::invalidRequest);
        }
        return;
    }
    handle(connection, *message);
}

void RoomServer::onBinary(QWebSocket *socket, const QByteArray &message) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end() || it->second.leaving) return;
    Connection &connection = it->second;
    heard(connection);
    // Binary messages carry media, which needs a session, so one that arrives before the join ends
    // the connection.
    if (!connection.session) {
        refuse(connection, RoomRefusal::invalidRequest);
        return;
    }
    connection.room->relayFrame(*connection.session, message);
}

// Checks run from the protocol version over the token to the places left, and no session or room
// is touched until the token has been verified. The request then either takes up an existing
// session or creates a new one, replacing a session of the same identity.
void RoomServer::join(Connection &connection, const RoomClientMessage::Join &request) {
    if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
    connection.joinTimer = 0;
    if (request.version != RoomClientMessage::protocolVersion) {
        refuse(connection, RoomRefusal::unsupportedVersion);
        return;
    }
    // Wall time, since a token's validity is given in calendar seconds; silence is measured on the
    // monotonic clock instead, which does not jump when the system time is set.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(m_clock.wallTime().time_since_epoch()).count();
    const auto verified = m_verifier.verify(request.token, now);
    if (!verified.grant) {
        countRefusal(outcomeName(verified.outcome));
        refuse(connection, RoomRefusal::unauthorized);
        return;
    }
    const AccessGrant &grant = *verified.grant;
    // Room and identity come from the verified grant, not from the request, so a client reaches
    // only what its token names.
    MediaRoom *room = roomNamed(grant.room);

    if (request.resume) {
        ParticipantSession *session = room ? room->find(grant.identity) : nullptr;
        // The token alone is not enough to resume: the client must also show the key of this very
        // session. A missing room, a missing session and a wrong key get the same answer.
        if (!session || !sameKey(session->resumeKey(), *request.resume)) {
            countRefusal("resume refused");
            refuse(connection, RoomRefusal::resumeRefused);
            return;
        }
        // This has to come before attach(), because connectionOf() finds the former connection
        // through the socket the session still holds. Unlinking it first means that its queued
        // onDisconnected() finds no session and cannot detach the new socket.
        if (Connection *former = connectionOf(*session)) {
            // The former connection has not noticed its end yet; the resumed one replaces it.
            former->session = nullptr;
            former->room = nullptr;
            former->leaving = true;
            former->socket->abort();
        }
        // Without this the resume window would keep running, and a later drop would start with a
        // timer id left over from this one.
        if (session->resumeTimer) m_clock.cancelTimer(session->resumeTimer);
        session->resumeTimer = 0;
        // Attached before room->resume(), which sends the room's state and needs the new socket
        // for it.
        session->attach(connection.socket);
        admit(connection, *room, *session);
        room->resume(*session);
        return;
    }

    if (room) {
        // The room stays while its participant is replaced, even when that one was its last.
        if (ParticipantSession *former = room->find(grant.identity)) {
            // The former session leaves before the limits are checked, so a participant can rejoin
            // a full room: at the limit, its own place is the one that comes free.
            endSession(*room, *former, protocol::RoomLeaveReason::replaced, true);
        }
        if (room->size() >= protocol::RoomLimits::maxParticipants || participantCount() >= m_options.maxConnections) {
            countRefusal("full");
            refuse(connection, RoomRefusal::roomFull);
            // The replaced participant may have been the last, and its room was kept for a
            // newcomer who is now turned away.
            dropEmptyRoom(grant.room);
            return;
        }
    } else {
        // A new room needs a place among the rooms as well as one among all participants. The
        // limit per room is not checked, as the room starts empty.
        if (m_rooms.size() >= m_options.maxRooms || participantCount() >= m_options.maxConnections) {
            countRefusal("full");
            refuse(connection, RoomRefusal::roomFull);
            return;
        }
        room = m_rooms.emplace(grant.room, std::make_unique<MediaRoom>(grant.room, m_clock)).first->second.get();
    }
    auto created = std::make_unique<ParticipantSession>(randomId("PA_"), grant, randomId("RS_", 32));
    // The socket is attached before add(), which sends the join answer through it. The room then
    // owns the session, and the record keeps a plain pointer.
    created->attach(connection.socket);
    ParticipantSession &session = room->add(std::move(created));
    admit(connection, *room, session);
}

// Links the connection to its session and lifts the limits that held before the join. Only a
// participant that may publish gets the size for binary frames; the others stay at the size of a
// text message. A read buffer size of 0 means no limit in Qt.
void RoomServer::admit(Connection &connection, MediaRoom &room, ParticipantSession &session) {
    connection.room = &room;
    connection.session = &session;
    const std::size_t largest = session.grant().canPublish ? protocol::RoomLimits::maxBinaryMessageBytes
                                                           : protocol::RoomLimits::maxTextMessageBytes;
    connection.socket->setMaxAllowedIncomingMessageSize(largest);
    connection.socket->setMaxAllowedIncomingFrameSize(largest);
    connection.socket->setReadBufferSize(0);
}

// Sessions waiting for a resume are still in their rooms, so they count too and keep their place
// until the window closes.
std::size_t RoomServer::participantCount() const {
    std::size_t count = 0;
    for (const auto &[name, room] : m_rooms) count += room->size();
    return count;
}

// The references to room and session may dangle once a branch has called endSession() or refuse(),
// so neither is used after that.
void RoomServer::handle(Connection &connection, const RoomClientMessage &message) {
    MediaRoom &room = *connection.room;
    ParticipantSession &session = *connection.session;
    std::visit(
        [&](const auto &m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, RoomClientMessage::Join>) {
                refuse(connection, RoomRefusal::invalidRequest);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::PublishTrack>) {
                room.publishTrack(session, m);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::UnpublishTrack>) {
                room.unpublishTrack(session, m.sid);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::SendData>) {
                // routeData() returns its own list of pointers, so ending sessions inside the loop
                // does not disturb the iteration.
                for (ParticipantSession *unreachable : room.routeData(session, m)) endSession(room, *unreachable, std::nullopt);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::RequestKeyframe>) {
                room.requestKeyframe(session, m.sid);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::Leave>) {
                // Set before the session ends, so that whatever the client sends after its leave
                // is dropped in onText() and onBinary().
                connection.leaving = true;
                endSession(room, session, std::nullopt);
            }
        },
        message.body);
}

// The reason is queued before the close begins, so that it goes out ahead of the close frame. For
// a joined participant a refusal also ends the session, with no chance to resume.
void RoomServer::refuse(Connection &connection, RoomRefusal reason) {
    connection.leaving = true;
    connection.socket->sendTextMessage(text({RoomServerMessage::Refused{reason}}));
    if (connection.session) {
        endSession(*connection.room, *connection.session, std::nullopt);  // closes the connection
    } else {
        close(connection.socket);
    }
}

// Unlinks and closes the connection, if there is one, and then removes the session from the room.
// The caller must not use the session afterwards, nor the room unless keepRoom is set, because the
// last participant takes the room along.
void RoomServer::endSession(MediaRoom &room, ParticipantSession &session,
                            std::optional<protocol::RoomLeaveReason> reason, bool keepRoom) {
    if (Connection *connection = connectionOf(session)) {
        connection->session = nullptr;
        connection->room = nullptr;
        connection->leaving = true;
        if (reason) connection->socket->sendTextMessage(text({RoomServerMessage::Leave{*reason}}));
        close(connection->socket);
    }
    // Copied because the name belongs to the room, which dropEmptyRoom() may destroy while it is
    // still using the string.
    const std::string name = room.name();
    room.remove(session);
    if (!keepRoom) dropEmptyRoom(name);
}

void RoomServer::close(QWebSocket *socket) {
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    // The socket is the timer's context object, so the delayed abort is dropped if the socket is
    // deleted earlier.
    QTimer::singleShot(kCloseLingerMs, socket, &QWebSocket::abort);
}

void RoomServer::onDisconnected(QWebSocket *socket) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end()) return;
    // A copy, since erasing destroys the record. It is erased before endSession() so that
    // connectionOf() finds nothing and no close is started on a socket that has already ended.
    Connection connection = it->second;
    m_connections.erase(it);
    socket->deleteLater();
    if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
    if (!connection.session) return;
    // Only a leave ends the session; any other end of the connection may be resumed.
    if (connection.leaving) {
        endSession(*connection.room, *connection.session, std::nullopt);
    } else {
        // From here on reliable data is held for the session, until a resume attaches a new socket
        // or the window runs out.
        connection.session->detach();
        startResumeWindow(*connection.room, *connection.session);
    }
}

void RoomServer::startResumeWindow(MediaRoom &room, ParticipantSession &session) {
    if (session.resumeTimer) m_clock.cancelTimer(session.resumeTimer);
    // The callback keeps names rather than pointers, because room and session may be gone when it
    // fires. It uses the sid, not the identity: a participant who joined anew under the same
    // identity has another sid and must not be ended by the old timer.
    session.resumeTimer = m_clock.startTimer(m_options.resumeWindow, [this, name = room.name(), sid = session.sid()] {
        MediaRoom *room = roomNamed(name);
        ParticipantSession *session = room ? room->findBySid(sid) : nullptr;
        if (!session) return;
        session->resumeTimer = 0;
        // A session with a socket has been resumed in the meantime and stays.
        if (!session->socket()) endSession(*room, *session, std::nullopt);
    });
}

// Null for a detached session, and also when the socket's record has already been erased. The
// pointer leads into m_connections and is good only while that record stays.
RoomServer::Connection *RoomServer::connectionOf(const ParticipantSession &session) {
    if (!session.socket()) return nullptr;
    const auto it = m_connections.find(session.socket());
    return it == m_connections.end() ? nullptr : &it->second;
}

MediaRoom *RoomServer::roomNamed(const std::string &name) const {
    const auto it = m_rooms.find(name);
    return it == m_rooms.end() ? nullptr : it->second.get();
}

void RoomServer::dropEmptyRoom(const std::string &name) {
    const auto it = m_rooms.find(name);
    if (it != m_rooms.end() && it->second->size() == 0) m_rooms.erase(it);
}

void RoomServer::schedulePing() {
    m_pingTimer = m_clock.startTimer(m_options.pingInterval, [this] {
        m_pingTimer = 0;
        ping();
        // The timer fires once, so each round starts the next. The id is cleared first because the
        // old one is no longer valid.
        schedulePing();
    });
}

void RoomServer::ping() {
    const auto now = m_clock.monotonicTime();
    for (auto &[socket, connection] : m_connections) {
        if (!connection.session || connection.leaving) continue;
        // Silence counts only over pings the peer has had time to answer: a server that could not
        // read for a while (a stall of its own) has sent none, and what came meanwhile has been
        // read by the next ping but one.
        connection.unansweredPings = connection.heardSincePing ? 0 : connection.unansweredPings + 1;
        connection.heardSincePing = false;
        if (connection.unansweredPings >= kUnansweredPings && now - connection.lastHeard >= m_options.silenceLimit) {
            socket->abort();  // its disconnected() comes queued, and the session waits for a resume
        } else {
            socket->ping();
        }
    }
}

void RoomServer::heard(Connection &connection) {
    connection.lastHeard = m_clock.monotonicTime();
    connection.heardSincePing = true;
}

// A running timer means that a line was written lately, so this refusal only raises its counter
// and waits for logRefusals().
void RoomServer::countRefusal(const char *why) {
    if (!m_refusalLogTimer) {
        // The first refusal after a quiet interval is told at once; those that follow it are counted.
        m_options.log(std::string("livekit-server: refused a join: ") + why);
        m_refusalLogTimer = m_clock.startTimer(m_options.refusalLogInterval, [this] { logRefusals(); });
        return;
    }
    ++m_refusals[why];
}

void RoomServer::logRefusals() {
    m_refusalLogTimer = 0;
    // An interval without refusals stops the timer, and the next refusal is told at once again.
    // Otherwise the counts go out as one line, such as "refused 3 joins in the last 60 s (2
    // expired, 1 full)" for an interval of 60 seconds, and a new interval begins.
    if (m_refusals.empty()) return;
    std::uint64_t total = 0;
    std::string reasons;
    for (const auto &[why, count] : m_refusals) {
        total += count;
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + why;
    }
    m_refusals.clear();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_options.refusalLogInterval).count();
    m_options.log("livekit-server: refused " + std::to_string(total) + (total == 1 ? " join" : " joins") +
                  " in the last " + std::to_string(seconds) + " s (" + reasons + ")");
    m_refusalLogTimer = m_clock.startTimer(m_options.refusalLogInterval, [this] { logRefusals(); });
}

// Collects names before ending anyone, because endSession() removes sessions and empty rooms and
// would break a loop over m_rooms. Each name is looked up again when its turn comes.
void RoomServer::shutdown() {
    std::vector<std::pair<std::string, std::string>> everyone;
    for (const auto &[name, room] : m_rooms) {
        for (const auto &[socket, connection] : m_connections) {
            if (connection.room == room.get() && connection.session) {
                everyone.emplace_back(name, connection.session->identity());
            }
        }
    }
    for (const auto &[name, identity] : everyone) {
        MediaRoom *room = roomNamed(name);
        ParticipantSession *session = room ? room->find(identity) : nullptr;
        if (session) endSession(*room, *session, protocol::RoomLeaveReason::shutdown);
    }
    // What remains are connections without a session. Those already leaving have had their close
    // started, so only the others are closed here.
    for (auto &[socket, connection] : m_connections) {
        if (!connection.leaving) {
            connection.leaving = true;
            close(socket);
        }
    }
}

// The client is told that it was removed, and its session is gone at once, so a later resume with
// its key is refused.
bool RoomServer::kick(const std::string &roomName, const std::string &identity) {
    MediaRoom *room = roomNamed(roomName);
    ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return false;
    endSession(*room, *session, protocol::RoomLeaveReason::removed);
    return true;
}

// Breaks the connection without a leave message or close handshake, as a network failure would. If
// resumable, the queued onDisconnected() detaches the session and opens the resume window;
// otherwise the session is removed right here.
bool RoomServer::drop(const std::string &roomName, const std::string &identity, bool resumable) {
    MediaRoom *room = roomNamed(roomName);
    ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return false;
    if (Connection *connection = connectionOf(*session)) {
        if (!resumable) {
            // Unlinked before the session is removed below, since the queued onDisconnected()
            // would otherwise follow a pointer to a destroyed session.
            connection->session = nullptr;
            connection->room = nullptr;
            connection->leaving = true;
        }
        connection->socket->abort();
    }
    if (!resumable) {
        room->remove(*session);
        dropEmptyRoom(roomName);
    }
    return true;
}

bool RoomServer::pauseMedia(const std::string &roomName, const std::string &identity, bool paused) {
    MediaRoom *room = roomNamed(roomName);
    ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return false;
    room->setMediaPaused(*session, paused);
    return true;
}

std::optional<nlohmann::ordered_json> RoomServer::describe(const std::string &roomName, const std::string &identity) const {
    MediaRoom *room = roomNamed(roomName);
    const ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return std::nullopt;
    // Made an object explicitly, so that a participant without subscriptions shows {} and not
    // null.
    nlohmann::ordered_json subscriptions = nlohmann::ordered_json::object();
    for (const auto &[sid, subscription] : session->subscriptions()) {
        subscriptions[sid] = {{"waitingForKeyframe", subscription.waitingForKeyframe}};
    }
    return nlohmann::ordered_json{{"sid", session->sid()},
                          {"identity", session->identity()},
                          {"connected", session->socket() != nullptr},
                          {"queuedBytes", session->queuedBytes()},
                          {"heldDataBytes", session->heldDataBytes()},
                          {"mediaPaused", session->mediaPaused},
                          {"videoFramesSent", session->counters().videoFramesSent},
                          {"videoFramesDropped", session->counters().videoFramesDropped},
                          {"lossyDataDropped", session->counters().lossyDataDropped},
                          {"subscriptions", subscriptions}};
}

}  // namespace tolvan::mediaserver
