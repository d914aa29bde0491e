// The room client while its connection is resumed, against a room server of the test's own on
// loopback that answers joins when the test lets it: reliable data sent meanwhile waits for the
// resume and goes first, in order; too much of it ends the room rather than losing any.
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "media/RoomClientMessage.h"
#include "media/RoomServerMessage.h"
#include "room/RoomError.h"
#include "room/WebSocketRoom.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::room {
namespace {

using protocol::RoomClientMessage;
using protocol::RoomServerMessage;

// Accepts connections, records what each one sends and answers a join only when told.
class HeldRoomServer {
public:
    HeldRoomServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            while (QWebSocket *socket = m_server.nextPendingConnection()) {
                const std::size_t index = connections.size();
                connections.emplace_back(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, index](const QString &text) {
                    const QByteArray utf8 = text.toUtf8();
                    received.push_back({index, RoomClientMessage::read(std::string_view(utf8.constData(), utf8.size()))});
                });
            }
        });
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()); }

    // The join of connection `index`, once it came.
    const RoomClientMessage::Join &joinOf(std::size_t index) {
        const RoomClientMessage::Join *join = nullptr;
        async::runUntil([&] {
            for (const auto &[from, message] : received) {
                if (from == index) join = std::get_if<RoomClientMessage::Join>(&message.body);
                if (join) return true;
            }
            return false;
        });
        return *join;
    }
    void answerJoin(std::size_t index) {
        const bool resumed = joinOf(index).resume.has_value();
        const RoomServerMessage joined{RoomServerMessage::Joined{
            "session-1", {"PA_client", "client-1", {}}, {true, true, true}, {{"PA_host", "host-1", {}}}, "resume-key",
            resumed}};
        connections.at(index)->sendTextMessage(QString::fromStdString(joined.write()));
    }
    // The payloads of the data that connection `index` sent, in order.
    std::vector<std::string> dataOf(std::size_t index) const {
        std::vector<std::string> payloads;
        for (const auto &[from, message] : received) {
            const auto *data = std::get_if<RoomClientMessage::SendData>(&message.body);
            if (from == index && data) payloads.push_back(data->payload);
        }
        return payloads;
    }

    std::vector<std::unique_ptr<QWebSocket>> connections;
    std::vector<std::pair<std::size_t, RoomClientMessage>> received;

private:
    QWebSocketServer m_server{QStringLiteral("held room"), QWebSocketServer::NonSecureMode};
};

// Called on the room's event thread; records the end, then wakes the main loop with a queued
// call, so that a test waiting there sees it.
class EndLog final : public RoomDelegate {
public:
    void roomDidDisconnect(Room &, const RoomError &error) override {
        ended = error.errorCase();
        QMetaObject::invokeMethod(&m_mainThread, [] {}, Qt::QueuedConnection);
    }
    std::atomic<std::optional<RoomError::Case>> ended;

private:
    QObject m_mainThread;
};

class WebSocketRoomResumeTest : public testing::Test {
protected:
    void SetUp() override {
        room.setDelegate(&events);
        auto joining = room.connect({}, server.url(), QStringLiteral("token"));
        server.answerJoin(0);
        async::runTask(std::move(joining));
        // The connection drops; the room tries to resume on a second one, which waits.
        server.connections[0]->abort();
        ASSERT_TRUE(server.joinOf(1).resume);
    }
    void TearDown() override { room.setDelegate(nullptr); }

    void send(const std::string &text, DataReliability reliability = DataReliability::Reliable) {
        room.publishData(QByteArray::fromStdString(text), "control.reliable", reliability, {"host-1"});
    }

    async::ManualClock clock;
    HeldRoomServer server;
    EndLog events;
    WebSocketRoom room{clock};
};

TEST_F(WebSocketRoomResumeTest, ReliableDataSentWhileResumingGoesFirstOnceResumed) {
    send("key up");
    send("button up");
    EXPECT_THROW(send("pointer", DataReliability::Lossy), RoomError);

    server.answerJoin(1);
    send("after the resume");
    async::runUntil([&] { return server.dataOf(1).size() == 3; });
    EXPECT_EQ(server.dataOf(1), (std::vector<std::string>{"key up", "button up", "after the resume"}));
    EXPECT_FALSE(events.ended.load());
}

TEST_F(WebSocketRoomResumeTest, TooMuchDataWaitingForTheResumeEndsTheRoom) {
    const std::string large(Room::kMaxDataBytes, 'x');
    for (int i = 0; i < 5; ++i) send(large);  // more than a megabyte
    async::runUntil([&] { return events.ended.load().has_value(); });
    EXPECT_EQ(events.ended.load(), RoomError::Case::connectionLost);
    EXPECT_THROW(send("key up"), RoomError);
    EXPECT_TRUE(server.dataOf(1).empty());
}

}  // namespace
}  // namespace tolvan::room
