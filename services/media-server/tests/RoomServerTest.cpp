// The room server's timers on the injected clock, in this process: a participant whose
// connection broke waits unseen for its resume window, a connection that never joins is refused,
// one that falls silent is cut off like a broken one, and refused joins are logged as counts.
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

// The test's clock as the server sees it, with stalls: time that passes while none of the
// server's timers fires.
class StallingClock final : public async::Clock {
public:
    explicit StallingClock(async::ManualClock &clock) : m_clock(clock) {}
    void stall(std::chrono::nanoseconds by) { m_stalled += by; }

    std::chrono::system_clock::time_point wallTime() const override {
        return m_clock.wallTime() + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_stalled);
    }
    std::chrono::steady_clock::time_point monotonicTime() const override { return m_clock.monotonicTime() + m_stalled; }
    std::chrono::nanoseconds uptime() const override { return m_clock.uptime() + m_stalled; }
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override {
        return m_clock.startTimer(delay, std::move(fire));
    }
    void cancelTimer(TimerId id) override { m_clock.cancelTimer(id); }

private:
    async::ManualClock &m_clock;
    std::chrono::nanoseconds m_stalled{0};
};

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
    // A WebSocket opened by hand, its handshake answered.
    std::unique_ptr<QTcpSocket> upgraded() {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_port.serverPort());
        const std::string handshake = testing::handshakeRequest(m_port.serverPort());
        socket->write(handshake.data(), static_cast<qint64>(handshake.size()));
        QByteArray answer;
        async::runUntil([&] {
            answer += socket->readAll();
            return answer.contains("\r\n\r\n");
        });
        return socket;
    }
    static void sendJoin(QTcpSocket &socket, const std::string &token) {
        const std::string join = testing::maskedFrame(
            0x1, protocol::RoomClientMessage{protocol::RoomClientMessage::Join{1, token, std::nullopt}}.write());
        socket.write(join.data(), static_cast<qint64>(join.size()));
    }
    std::unique_ptr<QTcpSocket> mute(const std::string &identity) {
        auto socket = upgraded();
        sendJoin(*socket, testing::signToken(as(identity)));
        async::runUntil([&] { return attached(identity); });
        return socket;
    }
    bool attached(const std::string &identity) const {
        const auto state = m_rooms.describe("session-1", identity);
        return state && (*state)["connected"].get<bool>();
    }

    RoomServer::Options options() {
        RoomServer::Options options;
        options.log = [this](const std::string &line) { m_log.push_back(line); };
        return options;
    }

    async::ManualClock m_clock;
    StallingClock m_serverClock{m_clock};
    std::vector<std::string> m_log;
    RoomServer m_rooms{m_serverClock, AccessTokenVerifier(std::map<std::string, std::string>{{testing::kApiKey, testing::kApiSecret}}),
                       options()};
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
    m_clock.advance(2s);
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

TEST_F(RoomServerTest, AParticipantAloneInItsRoomThatJoinsAgainWithoutItsResumeKeyTakesItsPlace) {
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "its connection dropped" : "its connection open");
        auto first = mute("client-1");
        const std::string firstSid = (*m_rooms.describe("session-1", "client-1"))["sid"];
        if (dropped) {
            first->abort();
            async::runUntil([&] { return !attached("client-1"); });
        }
        auto second = upgraded();
        sendJoin(*second, testing::signToken(as("client-1")));
        async::runUntil([&] {
            const auto state = m_rooms.describe("session-1", "client-1");
            return state && (*state)["sid"] != firstSid && (*state)["connected"].get<bool>();
        });
        EXPECT_EQ(m_rooms.roomCount(), 1u);
        second->abort();
        async::runUntil([&] { return !attached("client-1"); });
        m_clock.advance(10s);  // its resume window
        EXPECT_EQ(m_rooms.roomCount(), 0u);
    }
}

TEST_F(RoomServerTest, AServerThatStalledCutsNoOneWhoAnsweredBeforeTheStall) {
    RoomEventLog events;
    room::WebSocketRoom host(m_clock);
    host.setDelegate(&events);
    async::runTask(host.connect({}, QStringLiteral("ws://127.0.0.1:%1").arg(m_port.serverPort()),
                                QString::fromStdString(testing::signToken(as("host-1")))));
    auto client = mute("client-1");
    m_clock.advance(5s);  // pinged
    const std::string data = testing::maskedFrame(
        0x1, protocol::RoomClientMessage{protocol::RoomClientMessage::SendData{"t", true, {"host-1"}, "here"}}.write());
    client->write(data.data(), static_cast<qint64>(data.size()));
    events.waitFor(Kind::data);  // the server has heard it

    // The server stands still for 15 s: no timer fires, nothing is read, and then its next ping
    // comes late.
    m_serverClock.stall(15s);
    m_clock.advance(5s);
    EXPECT_TRUE(attached("client-1"));
    EXPECT_TRUE(attached("host-1"));
    m_clock.advance(15s);  // and silence after it still counts
    async::runUntil([&] { return !attached("client-1"); });
    host.setDelegate(nullptr);
}

TEST_F(RoomServerTest, RefusedJoinsAreLoggedAsACountPerInterval) {
    std::vector<std::unique_ptr<QTcpSocket>> refused;
    const auto refuse = [&](int n) {
        for (int i = 0; i < n; ++i) {
            refused.push_back(upgraded());
            testing::TokenClaims claims = as("client-1");
            claims.secret = "not-the-secret";
            sendJoin(*refused.back(), testing::signToken(claims));
        }
        async::runUntil([&] { return m_rooms.unjoinedCount() == 0; });
        refused.clear();
    };
    refuse(1);
    ASSERT_EQ(m_log, std::vector<std::string>{"livekit-server: refused a join: bad signature"});
    refuse(20);
    EXPECT_EQ(m_log.size(), 1u);
    m_clock.advance(60s);
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1], "livekit-server: refused 20 joins in the last 60 s (20 bad signature)");
    m_clock.advance(60s);  // a quiet interval says nothing
    EXPECT_EQ(m_log.size(), 2u);
    refuse(1);
    EXPECT_EQ(m_log.size(), 3u);
}

}  // namespace
}  // namespace tolvan::mediaserver
