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
    m_server.setMaxPendingConnections(static_cast<int>(m_options.maxConnections));
    m_server.setHandshakeTimeout(std::chrono::milliseconds(10'000));
    connect(&m_server, &QWebSocketServer::newConnection, this, &RoomServer::onNewConnection);
    schedulePing();
}

RoomServer::~RoomServer() {
    if (m_pingTimer) m_clock.cancelTimer(m_pingTimer);
    for (auto &[socket, connection] : m_connections) {
        if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connections.clear();
    m_rooms.clear();  // cancels the rooms' timers
}

void RoomServer::handleConnection(QTcpSocket *socket) {
    if (m_connections.size() >= m_options.maxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_server.handleConnection(socket);
}

void RoomServer::onNewConnection() {
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        if (m_connections.size() >= m_options.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(protocol::RoomLimits::maxBinaryMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(protocol::RoomLimits::maxBinaryMessageBytes);
        Connection &connection = m_connections[socket];
        connection.socket = socket;
        connection.lastHeard = m_clock.monotonicTime();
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
                it->second.lastHeard = m_clock.monotonicTime();
            }
        });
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
    if (it == m_connections.end() || it->second.leaving) return;
    Connection &connection = it->second;
    connection.lastHeard = m_clock.monotonicTime();
    std::optional<RoomClientMessage> message;
    try {
        const QByteArray utf8 = text.toUtf8();
        message = RoomClientMessage::read(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    } catch (const protocol::DecodingError &) {
        refuse(connection, RoomRefusal::invalidRequest);
        return;
    }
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
    connection.lastHeard = m_clock.monotonicTime();
    if (!connection.session) {
        refuse(connection, RoomRefusal::invalidRequest);
        return;
    }
    connection.room->relayFrame(*connection.session, message);
}

void RoomServer::join(Connection &connection, const RoomClientMessage::Join &request) {
    if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
    connection.joinTimer = 0;
    if (request.version != RoomClientMessage::protocolVersion) {
        refuse(connection, RoomRefusal::unsupportedVersion);
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(m_clock.wallTime().time_since_epoch()).count();
    const auto verified = m_verifier.verify(request.token, now);
    if (!verified.grant) {
        std::fprintf(stderr, "livekit-server: refused a join: %s token\n", outcomeName(verified.outcome));
        refuse(connection, RoomRefusal::unauthorized);
        return;
    }
    const AccessGrant &grant = *verified.grant;
    MediaRoom *room = roomNamed(grant.room);

    if (request.resume) {
        ParticipantSession *session = room ? room->find(grant.identity) : nullptr;
        if (!session || !sameKey(session->resumeKey(), *request.resume)) {
            refuse(connection, RoomRefusal::resumeRefused);
            return;
        }
        if (Connection *former = connectionOf(*session)) {
            // The former connection has not noticed its end yet; the resumed one replaces it.
            former->session = nullptr;
            former->room = nullptr;
            former->leaving = true;
            former->socket->abort();
        }
        if (session->resumeTimer) m_clock.cancelTimer(session->resumeTimer);
        session->resumeTimer = 0;
        session->attach(connection.socket);
        connection.room = room;
        connection.session = session;
        room->resume(*session);
        return;
    }

    if (room) {
        if (ParticipantSession *former = room->find(grant.identity)) {
            endSession(*room, *former, protocol::RoomLeaveReason::replaced);
        }
        if (room->size() >= protocol::RoomLimits::maxParticipants) {
            refuse(connection, RoomRefusal::roomFull);
            return;
        }
    } else {
        if (m_rooms.size() >= m_options.maxRooms) {
            refuse(connection, RoomRefusal::roomFull);
            return;
        }
        room = m_rooms.emplace(grant.room, std::make_unique<MediaRoom>(grant.room, m_clock)).first->second.get();
    }
    auto session = std::make_unique<ParticipantSession>(randomId("PA_"), grant, randomId("RS_", 32));
    session->attach(connection.socket);
    connection.room = room;
    connection.session = &room->add(std::move(session));
}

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
                room.routeData(session, m);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::RequestKeyframe>) {
                room.requestKeyframe(session, m.sid);
            } else if constexpr (std::is_same_v<T, RoomClientMessage::Leave>) {
                connection.leaving = true;
                endSession(room, session, std::nullopt);
            }
        },
        message.body);
}

void RoomServer::refuse(Connection &connection, RoomRefusal reason) {
    connection.leaving = true;
    connection.socket->sendTextMessage(text({RoomServerMessage::Refused{reason}}));
    if (connection.session) {
        endSession(*connection.room, *connection.session, std::nullopt);  // closes the connection
    } else {
        close(connection.socket);
    }
}

void RoomServer::endSession(MediaRoom &room, ParticipantSession &session,
                            std::optional<protocol::RoomLeaveReason> reason) {
    if (Connection *connection = connectionOf(session)) {
        connection->session = nullptr;
        connection->room = nullptr;
        connection->leaving = true;
        if (reason) connection->socket->sendTextMessage(text({RoomServerMessage::Leave{*reason}}));
        close(connection->socket);
    }
    const std::string name = room.name();
    room.remove(session);
    dropEmptyRoom(name);
}

void RoomServer::close(QWebSocket *socket) {
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    QTimer::singleShot(kCloseLingerMs, socket, &QWebSocket::abort);
}

void RoomServer::onDisconnected(QWebSocket *socket) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end()) return;
    Connection connection = it->second;
    m_connections.erase(it);
    socket->deleteLater();
    if (connection.joinTimer) m_clock.cancelTimer(connection.joinTimer);
    if (!connection.session) return;
    // Only a leave ends the session; any other end of the connection may be resumed.
    if (connection.leaving) {
        endSession(*connection.room, *connection.session, std::nullopt);
    } else {
        connection.session->detach();
        startResumeWindow(*connection.room, *connection.session);
    }
}

void RoomServer::startResumeWindow(MediaRoom &room, ParticipantSession &session) {
    if (session.resumeTimer) m_clock.cancelTimer(session.resumeTimer);
    session.resumeTimer = m_clock.startTimer(m_options.resumeWindow, [this, name = room.name(), sid = session.sid()] {
        MediaRoom *room = roomNamed(name);
        ParticipantSession *session = room ? room->findBySid(sid) : nullptr;
        if (!session) return;
        session->resumeTimer = 0;
        if (!session->socket()) endSession(*room, *session, std::nullopt);
    });
}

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
        schedulePing();
    });
}

void RoomServer::ping() {
    const auto now = m_clock.monotonicTime();
    for (auto &[socket, connection] : m_connections) {
        if (!connection.session || connection.leaving) continue;
        if (now - connection.lastHeard >= m_options.silenceLimit) {
            socket->abort();  // its disconnected() comes queued, and the session waits for a resume
        } else {
            socket->ping();
        }
    }
}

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
    for (auto &[socket, connection] : m_connections) {
        if (!connection.leaving) {
            connection.leaving = true;
            close(socket);
        }
    }
}

bool RoomServer::kick(const std::string &roomName, const std::string &identity) {
    MediaRoom *room = roomNamed(roomName);
    ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return false;
    endSession(*room, *session, protocol::RoomLeaveReason::removed);
    return true;
}

bool RoomServer::drop(const std::string &roomName, const std::string &identity, bool resumable) {
    MediaRoom *room = roomNamed(roomName);
    ParticipantSession *session = room ? room->find(identity) : nullptr;
    if (!session) return false;
    if (Connection *connection = connectionOf(*session)) {
        if (!resumable) {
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
    nlohmann::ordered_json subscriptions = nlohmann::ordered_json::object();
    for (const auto &[sid, subscription] : session->subscriptions()) {
        subscriptions[sid] = {{"waitingForKeyframe", subscription.waitingForKeyframe}};
    }
    return nlohmann::ordered_json{{"sid", session->sid()},
                          {"identity", session->identity()},
                          {"connected", session->socket() != nullptr},
                          {"queuedBytes", session->queuedBytes()},
                          {"mediaPaused", session->mediaPaused},
                          {"videoFramesSent", session->counters().videoFramesSent},
                          {"videoFramesDropped", session->counters().videoFramesDropped},
                          {"lossyDataDropped", session->counters().lossyDataDropped},
                          {"subscriptions", subscriptions}};
}

}  // namespace tolvan::mediaserver
