// The room server's timers on the injected clock, in this process: a participant whose
// connection broke waits unseen for its resume window, a connection that never joins is refused,
// and one that falls silent is cut off like a broken one.
#include "AccessTokenVerifier.h"
#include "MediaPort.h"
#include "RoomServer.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "httpd/HttpServer.h"
#include "media/RoomClientMessage.h"
#include "room/WebSocketRoom.h"
#include "support/RawRoomSocket.h"
#include "support/RoomEventLog.h"
#include "support/TestTokens.h"

#include <gtest/gtest.h>

#include <QTcpSocket>

namespace tolvan::mediaserver {
namespace {

using namespace std::chrono_literals;
using testing::RoomEventLog;
using Kind = RoomEventLog::Kind;

class RoomServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_port.listen(QHostAddress::LocalHost, 0)); }

    // A participant that joins by hand and then does nothing at all: it answers no ping.
    testing::TokenClaims as(const std::string &identity) const {
        testing::TokenClaims claims;
        claims.identity = identity;
        claims.now = std::chrono::duration_cast<std::chrono::seconds>(m_clock.wallTime().time_since_epoch()).count();
        return claims;
    }
    std::unique_ptr<QTcpSocket> mute(const std::string &identity) {
        const testing::TokenClaims claims = as(identity);
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port.serverPort());
        const std::string handshake = testing::handshakeRequest(m_port.serverPort());
        socket->write(handshake.data(), static_cast<qint64>(handshake.size()));
        QByteArray answer;
        async::runUntil([&] {
            answer += socket->readAll();
            return answer.contains("\r\n\r\n");
        });
        const std::string join = testing::maskedFrame(
            0x1, protocol::RoomClientMessage{protocol::RoomClientMessage::Join{1, testing::signToken(claims), std::nullopt}}
                     .write());
        socket->write(join.data(), static_cast<qint64>(join.size()));
        async::runUntil([&] { return m_rooms.describe("session-1", identity).has_value(); });
        return socket;
    }
    bool attached(const std::string &identity) const {
        const auto state = m_rooms.describe("session-1", identity);
        return state && (*state)["connected"].get<bool>();
    }

    async::ManualClock m_clock;
    RoomServer m_rooms{m_clock, AccessTokenVerifier(std::map<std::string, std::string>{{testing::kApiKey, testing::kApiSecret}}),
                       RoomServer::Options{}};
    httpd::HttpServer m_http{[](const httpd::HttpRequest &, httpd::HttpResponder responder) {
        responder.send(httpd::HttpResponse::error(404, "Not found."));
    }};
    MediaPort m_port{[this](QTcpSocket *s) { m_rooms.handleConnection(s); }, [this](QTcpSocket *s) { m_http.handleConnection(s); }};
};

TEST_F(RoomServerTest, AParticipantWhoseConnectionBrokeStaysUnseenForTheResumeWindow) {
    RoomEventLog events;
    room::WebSocketRoom host(m_clock);
    host.setDelegate(&events);
    async::runTask(host.connect({}, QStringLiteral("ws://127.0.0.1:%1").arg(m_port.serverPort()),
                                QString::fromStdString(testing::signToken(as("host-1")))));
    auto client = mute("client-1");
    events.waitFor(Kind::participantConnected);

    client->abort();
    async::runUntil([&] { return !attached("client-1"); });
    m_clock.advance(9s);
    EXPECT_EQ(events.count(Kind::participantDisconnected), 0u);
    EXPECT_TRUE(m_rooms.describe("session-1", "client-1"));
    m_clock.advance(1s);
    events.waitFor(Kind::participantDisconnected);
    EXPECT_EQ(events.of(Kind::participantDisconnected)[0].participant.identity, "client-1");
    EXPECT_FALSE(m_rooms.describe("session-1", "client-1"));
    host.setDelegate(nullptr);
}

TEST_F(RoomServerTest, AConnectionThatNeverJoinsIsRefusedAfterTheJoinTimeout) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port.serverPort());
    const std::string handshake = testing::handshakeRequest(m_port.serverPort());
    socket.write(handshake.data(), static_cast<qint64>(handshake.size()));
    QByteArray answer;
    async::runUntil([&] {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n") && m_rooms.connectionCount() == 1;
    });
    m_clock.advance(9s);
    EXPECT_EQ(m_rooms.connectionCount(), 1u);
    m_clock.advance(1s);
    async::runUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();
    EXPECT_TRUE(answer.contains(R"({"type":"refused","reason":"joinTimeout"})")) << answer.toStdString();
    async::runUntil([&] { return m_rooms.connectionCount() == 0; });
}

TEST_F(RoomServerTest, ASilentConnectionIsCutOffAndItsParticipantLeavesAfterTheWindow) {
    auto client = mute("client-1");
    m_clock.advance(10s);  // pinged twice, answered never
    EXPECT_TRUE(attached("client-1"));
    m_clock.advance(5s);
    async::runUntil([&] { return !attached("client-1"); });
    EXPECT_TRUE(m_rooms.describe("session-1", "client-1"));
    m_clock.advance(10s);
    EXPECT_FALSE(m_rooms.describe("session-1", "client-1"));
    EXPECT_EQ(m_rooms.roomCount(), 0u);
}

}  // namespace
}  // namespace tolvan::mediaserver
