#include "tunnel/DirectTunnelMultiplexer.h"

#include "LongestClipboardCommand.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "core/DirectTunnelFrame.h"
#include "core/DirectTunnelSource.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/testing/InMemoryDataChannel.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

namespace tolvan::tunnel {
namespace {

using protocol::DirectTunnelFrame;
using protocol::DirectTunnelFrameKind;
using protocol::Uuid;
using ::testing::HasSubstr;

const Uuid kStream = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// A host service on an ephemeral loopback port that keeps what each connection sent.
class RawService : public QObject {
public:
    struct Connection {
        QTcpSocket *socket;
        QByteArray received;
        bool ended = false;
    };
    explicit RawService(bool echo = false) : m_echo(echo) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (auto *socket = m_server.nextPendingConnection()) {
                const std::size_t index = connections.size();
                connections.push_back({socket, {}, false});
                connect(socket, &QTcpSocket::readyRead, this, [this, index] {
                    auto &c = connections[index];
                    const QByteArray bytes = c.socket->readAll();
                    c.received += bytes;
                    if (m_echo) c.socket->write(bytes);
                });
                connect(socket, &QTcpSocket::disconnected, this, [this, index] {
                    auto &c = connections[index];
                    if (c.socket->isOpen()) c.received += c.socket->readAll();
                    c.ended = true;
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    std::vector<Connection> connections;

private:
    QTcpServer m_server;
    bool m_echo;
};

DirectTunnelPortMap hostPorts(quint16 controlPlane, quint16 media = 1, quint16 mediaTcp = 1) {
    DirectTunnelPortMap map;
    map.hostServicePorts = {controlPlane, media, mediaTcp};
    return map;
}

using Adjust = std::function<void(DirectTunnelMultiplexer::Options &)>;

struct Tunnel {
    explicit Tunnel(DirectTunnelPortMap ports = {},
                    std::function<std::optional<uid_t>(int)> peerUid = DirectTunnelMultiplexer::defaultOptions().peerUid,
                    const Adjust &adjust = {}) {
        auto channels = InMemoryDataChannel::makePair();
        controllerChannel = std::move(channels.first);
        hostChannel = std::move(channels.second);
        auto options = DirectTunnelMultiplexer::defaultOptions();
        options.peerUid = std::move(peerUid);
        if (adjust) adjust(options);
        controller = std::make_unique<DirectTunnelMultiplexer>(
            DirectTunnelMultiplexer::Role::controller, *controllerChannel, [this] { ++controllerOpens; },
            [this](const std::string &label, const QByteArray &data) { controllerMessages.emplace_back(label, data); },
            options);
        options.ports = ports;
        host = std::make_unique<DirectTunnelMultiplexer>(
            DirectTunnelMultiplexer::Role::host, *hostChannel, [] {},
            [this](const std::string &label, const QByteArray &data) { hostMessages.emplace_back(label, data); },
            options, [this](const std::string &bound) { hostBeyondBounds.push_back(bound); });
        controllerChannel->open();
    }
    quint16 listen(quint16 targetPort) {
        async::runTask(controller->startListener({}, 0, targetPort));
        return controller->listeningPorts().back();
    }

    std::unique_ptr<InMemoryDataChannel> controllerChannel;
    std::unique_ptr<InMemoryDataChannel> hostChannel;
    std::unique_ptr<DirectTunnelMultiplexer> controller;
    std::unique_ptr<DirectTunnelMultiplexer> host;
    int controllerOpens = 0;
    std::vector<std::pair<std::string, QByteArray>> controllerMessages;
    std::vector<std::pair<std::string, QByteArray>> hostMessages;
    std::vector<std::string> hostBeyondBounds;  // what the host's multiplexer reported
};

std::vector<DirectTunnelFrame> framesOf(const std::vector<QByteArray> &sent) {
    std::vector<DirectTunnelFrame> frames;
    for (const auto &bytes : sent) {
        if (auto frame = DirectTunnelFrame::read(std::string_view(bytes.constData(), bytes.size()))) {
            frames.push_back(*frame);
        }
    }
    return frames;
}

QByteArray bytesOf(const std::string &s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

TEST(DirectTunnelMultiplexer, CarriesAnHttpRequestToTheHostsControlPlane) {
    async::ManualClock clock;
    http::HttpTestServer controlPlane(clock);
    controlPlane.enqueue(http::ScriptedResponse::json(200, R"({"status":"ok"})"));
    Tunnel tunnel(hostPorts(controlPlane.port()));
    EXPECT_EQ(tunnel.controllerOpens, 1);
    const quint16 local = tunnel.listen(8080);

    http::NetworkHttpClient client(clock);
    http::HttpRequest request;
    request.url = QStringLiteral("http://127.0.0.1:%1/tolvan-remote/health").arg(local);
    const auto reply = async::runTask(client.send(request, {}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    ASSERT_EQ(controlPlane.requests().size(), 1u);
    EXPECT_EQ(controlPlane.requests()[0].target, "/tolvan-remote/health");
}

TEST(DirectTunnelMultiplexer, CarriesAWebSocketSession) {
    QWebSocketServer media(QStringLiteral("media"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(media.listen(QHostAddress::LocalHost, 0));
    // The server hands its sockets to the caller, which deletes them.
    std::vector<std::unique_ptr<QWebSocket>> peers;
    QObject::connect(&media, &QWebSocketServer::newConnection, [&] {
        auto *peer = media.nextPendingConnection();
        peers.emplace_back(peer);
        QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                         [peer](const QString &text) { peer->sendTextMessage(QStringLiteral("echo:") + text); });
    });
    Tunnel tunnel(hostPorts(1, media.serverPort()));
    tunnel.listen(8080);
    const quint16 local = tunnel.listen(7880);

    QWebSocket socket;
    std::vector<QString> received;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) { received.push_back(text); });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(local)));
    async::runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    socket.sendTextMessage(QStringLiteral("join"));
    socket.sendTextMessage(QString(50'000, QLatin1Char('x')));  // more than one data frame
    async::runUntil([&] { return received.size() == 2; });
    EXPECT_EQ(received[0], QStringLiteral("echo:join"));
    EXPECT_EQ(received[1].size(), 50'005);
    socket.close();
    async::runUntil([&] { return tunnel.controller->streamCount() == 0 && tunnel.host->streamCount() == 0; });
}

TEST(DirectTunnelMultiplexer, HostConnectsFromTheTunnelsOwnSourceAddress) {
    QTcpServer service;
    ASSERT_TRUE(service.listen(QHostAddress::LocalHost, 0));
    Tunnel tunnel(hostPorts(service.serverPort()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tunnel.listen(8080));
    async::runUntil([&] { return service.hasPendingConnections(); });
    auto *accepted = service.nextPendingConnection();
    EXPECT_EQ(accepted->peerAddress().toString().toStdString(), protocol::kDirectTunnelSourceAddress);
}

TEST(DirectTunnelMultiplexer, HostOpensOnlyItsThreeServicePorts) {
    RawService service;
    const quint16 refused[] = {22, 0, 8081, 58080, 65535};
    for (const quint16 port : refused) {
        Tunnel tunnel(hostPorts(service.port(), service.port(), service.port()));
        const auto sentBefore = tunnel.hostChannel->sent().size();
        tunnel.hostChannel->receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, port)));
        const auto frames = framesOf(tunnel.hostChannel->sent());
        ASSERT_EQ(frames.size(), sentBefore + 1) << port;
        EXPECT_EQ(frames.back().kind, DirectTunnelFrameKind::close) << port;
        EXPECT_EQ(frames.back().streamID, kStream) << port;
        EXPECT_EQ(tunnel.host->streamCount(), 0u) << port;
    }
    for (const quint16 port : DirectTunnelPortMap::kHostTargets) {
        Tunnel tunnel(hostPorts(service.port(), service.port(), service.port()));
        const auto before = service.connections.size();
        tunnel.hostChannel->receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, port)));
        EXPECT_EQ(tunnel.host->streamCount(), 1u) << port;
        async::runUntil([&] { return service.connections.size() == before + 1; });
    }
    EXPECT_EQ(service.connections.size(), 3u);
}

TEST(DirectTunnelMultiplexer, ControllerAnswersAnOpenWithAClose) {
    Tunnel tunnel;
    tunnel.controllerChannel->receiveFromPeer(
        bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080)));
    const auto frames = framesOf(tunnel.controllerChannel->sent());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, DirectTunnelFrameKind::close);
    EXPECT_EQ(frames[0].streamID, kStream);
    EXPECT_EQ(tunnel.controller->streamCount(), 0u);
}

TEST(DirectTunnelMultiplexer, ConnectionsOfAnotherUserAreRefused) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()), [](int) { return std::optional<uid_t>(::getuid() + 1); });
    QTcpSocket client;
    bool closed = false;
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });
    client.connectToHost(QHostAddress::LocalHost, tunnel.listen(8080));
    client.write("GET / HTTP/1.1\r\n\r\n");
    async::runUntil([&] { return closed; });
    EXPECT_TRUE(tunnel.controllerChannel->sent().empty());
    EXPECT_EQ(tunnel.controller->streamCount(), 0u);
    EXPECT_TRUE(service.connections.empty());
}

TEST(DirectTunnelMultiplexer, ConnectionsWhoseOwnerIsUnknownAreRefused) {
    Tunnel tunnel({}, [](int) { return std::optional<uid_t>(); });
    QTcpSocket client;
    bool closed = false;
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });
    client.connectToHost(QHostAddress::LocalHost, tunnel.listen(8080));
    async::runUntil([&] { return closed; });
    EXPECT_TRUE(tunnel.controllerChannel->sent().empty());
}

TEST(DirectTunnelMultiplexer, ListenerOnATakenPortFails) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    Tunnel tunnel;
    try {
        async::runTask(tunnel.controller->startListener({}, taken.serverPort(), 8080));
        FAIL() << "the listener started";
    } catch (const DirectPeerTunnelError &error) {
        EXPECT_EQ(error.errorCase(), DirectPeerTunnelError::Case::localProxyUnavailable);
        EXPECT_STREQ(error.what(), "The local direct-connection proxy could not start.");
    }
}

TEST(DirectTunnelMultiplexer, AFailedHostConnectionEndsTheControllersStream) {
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    Tunnel tunnel(hostPorts(closedPort));
    testing::internal::CaptureStdout();
    QTcpSocket client;
    bool closed = false;
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });
    client.connectToHost(QHostAddress::LocalHost, tunnel.listen(8080));
    async::runUntil([&] { return closed; });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Direct tunnel accepted local TCP stream "));
    EXPECT_THAT(out, HasSubstr(" ready for target port 8080"));
    EXPECT_THAT(out, HasSubstr("Direct tunnel opening host TCP stream "));
    EXPECT_THAT(out, HasSubstr(" failed for target port 8080: "));
    EXPECT_THAT(out, HasSubstr("Direct tunnel local TCP stream "));
    EXPECT_THAT(out, HasSubstr(" cancelled for target port 8080"));
    EXPECT_EQ(tunnel.controller->streamCount(), 0u);
    EXPECT_EQ(tunnel.host->streamCount(), 0u);
}

TEST(DirectTunnelMultiplexer, MessagesTravelBothWays) {
    Tunnel tunnel;
    tunnel.controller->sendMessage("screen.received", R"({"frame":1})");
    tunnel.host->sendMessage("display.state", "");
    EXPECT_FALSE(tunnel.controller->sendMessage(std::string(65'536, 'l'), "a label longer than a label may be"));
    async::runUntil([&] { return tunnel.hostMessages.size() == 1 && tunnel.controllerMessages.size() == 1; });
    EXPECT_EQ(tunnel.hostMessages[0], std::pair(std::string("screen.received"), QByteArray(R"({"frame":1})")));
    EXPECT_EQ(tunnel.controllerMessages[0], std::pair(std::string("display.state"), QByteArray()));
    EXPECT_EQ(tunnel.controllerChannel->sent().size(), 1u);
}

TEST(DirectTunnelMultiplexer, FramesWaitForTheOpenChannel) {
    auto channels = InMemoryDataChannel::makePair();
    DirectTunnelMultiplexer mux(DirectTunnelMultiplexer::Role::controller, *channels.first, [] {},
                                [](const std::string &, const QByteArray &) {});
    mux.sendMessage("a", "1");
    EXPECT_TRUE(channels.first->sent().empty());
    channels.first->open();
    ASSERT_EQ(channels.first->sent().size(), 1u);
}

TEST(DirectTunnelMultiplexer, SendsOnlyBelowTheBufferedAmountLimitAndRetriesARefusedFrame) {
    Tunnel tunnel;
    auto &channel = *tunnel.controllerChannel;
    channel.setDeliveryPaused(true);
    channel.overrideBufferedAmount(999'999);
    tunnel.controller->sendMessage("first", "");
    EXPECT_EQ(channel.sent().size(), 1u);
    channel.overrideBufferedAmount(1'000'000);
    tunnel.controller->sendMessage("second", "");
    EXPECT_EQ(channel.sent().size(), 1u);
    channel.overrideBufferedAmount(0);
    channel.refuseSends(1);
    channel.announceBufferedAmount();  // the refused frame stays at the head
    EXPECT_EQ(channel.sent().size(), 1u);
    tunnel.controller->sendMessage("third", "");
    const auto frames = framesOf(channel.sent());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].message()->label, "second");
    EXPECT_EQ(frames[2].message()->label, "third");
}

TEST(DirectTunnelMultiplexer, ASlowChannelPausesTheLocalSocketInsteadOfQueueing) {
    RawService service;
    constexpr std::size_t kHighWater = 64 * 1024;
    Tunnel tunnel(hostPorts(service.port()), DirectTunnelMultiplexer::defaultOptions().peerUid,
                  [](auto &options) { options.highWaterBytes = kHighWater; });
    auto &channel = *tunnel.controllerChannel;
    channel.setDeliveryPaused(true);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tunnel.listen(8080));
    QByteArray payload(8 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    client.write(payload);
    std::size_t highestPending = 0;
    const auto track = [&] { highestPending = std::max(highestPending, tunnel.controller->pendingBytes()); };
    async::runUntil([&] {
        track();
        return tunnel.controller->pendingBytes() >= kHighWater;
    });
    EXPECT_GT(channel.bufferedAmount(), DirectTunnelMultiplexer::kMaxBufferedAmount);

    channel.setBytesPerTurn(32 * 1024);
    channel.setDeliveryPaused(false);
    async::runUntil([&] {
        track();
        return !service.connections.empty() && service.connections[0].received.size() == payload.size();
    });
    EXPECT_EQ(service.connections[0].received, payload);
    const std::size_t largestFrame = DirectTunnelFrame::kHeaderBytes + DirectTunnelFrame::kMaxDataPayload;
    EXPECT_LE(highestPending, kHighWater + largestFrame);
    EXPECT_LE(channel.highestBufferedAmount(), DirectTunnelMultiplexer::kMaxBufferedAmount + largestFrame);
}

TEST(DirectTunnelMultiplexer, ACloseAfterDataDeliversTheDataFirst) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()));
    auto &channel = *tunnel.hostChannel;
    const QByteArray body(300'000, 'b');
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080)));
    for (qsizetype at = 0; at < body.size(); at += 12'000) {
        const QByteArray chunk = body.mid(at, 12'000);
        channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0,
                                                                  std::string_view(chunk.constData(), chunk.size()))));
    }
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::close, kStream, 0)));
    async::runUntil([&] { return !service.connections.empty() && service.connections[0].ended; });
    EXPECT_EQ(service.connections[0].received.size(), body.size());
    EXPECT_EQ(tunnel.host->streamCount(), 0u);
}

TEST(DirectTunnelMultiplexer, ADuplicateOpenEndsTheConnectionItReplaces) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()));
    auto &channel = *tunnel.hostChannel;
    const auto open = bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080));
    channel.receiveFromPeer(open);
    async::runUntil([&] { return service.connections.size() == 1; });
    channel.receiveFromPeer(open);
    async::runUntil([&] { return service.connections.size() == 2 && service.connections[0].ended; });
    EXPECT_FALSE(service.connections[1].ended);
    EXPECT_EQ(tunnel.host->streamCount(), 1u);
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0, "to-second")));
    async::runUntil([&] { return service.connections[1].received == "to-second"; });
}

TEST(DirectTunnelMultiplexer, InvalidFramesChangeNothing) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()));
    auto &channel = *tunnel.hostChannel;
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080)));
    async::runUntil([&] { return service.connections.size() == 1; });
    const auto sentBefore = channel.sent().size();
    std::string shortFrame = DirectTunnelFrame::encode(DirectTunnelFrameKind::close, kStream, 0).substr(0, 19);
    std::string badVersion = DirectTunnelFrame::encode(DirectTunnelFrameKind::close, kStream, 0);
    badVersion[0] = 2;
    channel.receiveFromPeer(bytesOf(shortFrame));
    channel.receiveFromPeer(bytesOf(badVersion));
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::close, Uuid::random(), 0)));
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, Uuid::random(), 0, "x")));
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::message, Uuid::random(), 9, "ab")));
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::message, Uuid::random(), 3, "ab")));
    EXPECT_EQ(tunnel.host->streamCount(), 1u);
    EXPECT_EQ(channel.sent().size(), sentBefore);
    EXPECT_TRUE(tunnel.hostMessages.empty());
}

TEST(DirectTunnelMultiplexer, CloseEndsEveryStreamAndTellsThePeer) {
    RawService service(true);
    Tunnel tunnel(hostPorts(service.port()));
    const quint16 local = tunnel.listen(8080);
    QTcpSocket a;
    QTcpSocket b;
    a.connectToHost(QHostAddress::LocalHost, local);
    b.connectToHost(QHostAddress::LocalHost, local);
    async::runUntil([&] { return tunnel.host->streamCount() == 2 && service.connections.size() == 2; });
    bool aClosed = false;
    bool bClosed = false;
    QObject::connect(&a, &QTcpSocket::disconnected, [&] { aClosed = true; });
    QObject::connect(&b, &QTcpSocket::disconnected, [&] { bClosed = true; });
    tunnel.controller->close();
    async::runUntil([&] {
        return aClosed && bClosed && tunnel.host->streamCount() == 0 && service.connections[0].ended &&
               service.connections[1].ended;
    });
    QTcpSocket late;
    bool refused = false;
    QObject::connect(&late, &QTcpSocket::errorOccurred, [&] { refused = true; });
    late.connectToHost(QHostAddress::LocalHost, local);
    async::runUntil([&] { return refused; });
}

QByteArray openFrame(const Uuid &id, quint16 port = 8080) {
    return bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, id, port));
}
QByteArray dataFrame(const Uuid &id, const QByteArray &bytes) {
    return bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, id, 0,
                                             std::string_view(bytes.constData(), bytes.size())));
}
// The close frames `channel` sent for `id`.
std::size_t closesFor(const InMemoryDataChannel &channel, const Uuid &id) {
    std::size_t count = 0;
    for (const auto &frame : framesOf(channel.sent())) {
        if (frame.kind == DirectTunnelFrameKind::close && frame.streamID == id) ++count;
    }
    return count;
}

// What the peer sends for a local reader that does not read waits in the stream's socket; once
// more than the bound waits there the stream ends and the peer is told, at the bound itself.
TEST(DirectTunnelMultiplexer, AStreamWhoseLocalReaderStopsEndsOnceTheBoundIsPassed) {
    constexpr std::size_t kBound = 3 * DirectTunnelFrame::kMaxDataPayload;
    QTcpServer service;  // accepts and never reads
    ASSERT_TRUE(service.listen(QHostAddress::LocalHost, 0));
    Tunnel tunnel(hostPorts(service.serverPort()), DirectTunnelMultiplexer::defaultOptions().peerUid,
                  [](auto &options) { options.maxUnwrittenBytes = kBound; });
    auto &channel = *tunnel.hostChannel;
    channel.receiveFromPeer(openFrame(kStream));
    async::runUntil([&] { return service.hasPendingConnections(); });

    // Delivered without a turn of the main loop in between, so that nothing reaches the kernel.
    const QByteArray full(static_cast<qsizetype>(DirectTunnelFrame::kMaxDataPayload), 'u');
    for (int i = 0; i < 3; ++i) channel.receiveFromPeer(dataFrame(kStream, full));
    EXPECT_EQ(closesFor(channel, kStream), 0u) << "ended at the bound, before passing it";
    EXPECT_EQ(tunnel.host->streamCount(), 1u);
    channel.receiveFromPeer(dataFrame(kStream, "x"));
    EXPECT_EQ(closesFor(channel, kStream), 1u) << "not ended once the bound was passed";
    EXPECT_EQ(tunnel.host->streamCount(), 0u);
}

// Each stream holds a socket and a connection at the service: the host carries a few dozen at
// once and answers more with a close, until one ends.
TEST(DirectTunnelMultiplexer, TheHostRefusesStreamsBeyondItsLimit) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()), DirectTunnelMultiplexer::defaultOptions().peerUid,
                  [](auto &options) { options.maxStreams = 3; });
    EXPECT_EQ(DirectTunnelMultiplexer::defaultOptions().maxStreams, 32u);
    auto &channel = *tunnel.hostChannel;
    std::vector<Uuid> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(Uuid::random());
        channel.receiveFromPeer(openFrame(ids.back()));
    }
    EXPECT_EQ(tunnel.host->streamCount(), 3u);
    EXPECT_EQ(closesFor(channel, ids[3]), 1u);
    async::runUntil([&] { return service.connections.size() == 3; });

    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::close, ids[0], 0)));
    const auto later = Uuid::random();
    channel.receiveFromPeer(openFrame(later));
    EXPECT_EQ(tunnel.host->streamCount(), 3u);
    EXPECT_EQ(closesFor(channel, later), 0u);
    async::runUntil([&] { return service.connections.size() == 4; });
    EXPECT_TRUE(tunnel.hostBeyondBounds.empty());
}

// A stream the peer has closed while its last bytes still wait for the service keeps its socket
// and its connection until they are delivered, and so its place among the host's streams.
TEST(DirectTunnelMultiplexer, AStreamStillDeliveringItsLastBytesCountsTowardTheLimit) {
    RawService service;
    Tunnel tunnel(hostPorts(service.port()), DirectTunnelMultiplexer::defaultOptions().peerUid,
                  [](auto &options) { options.maxStreams = 3; });
    auto &channel = *tunnel.hostChannel;
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Uuid::random());
        channel.receiveFromPeer(openFrame(ids.back()));
    }
    async::runUntil([&] { return service.connections.size() == 3; });

    // Delivered without a turn of the main loop in between, so that the bytes still wait in the
    // stream's socket when the close comes, and the next open comes before they leave.
    const QByteArray last(static_cast<qsizetype>(DirectTunnelFrame::kMaxDataPayload), 'z');
    for (int i = 0; i < 4; ++i) channel.receiveFromPeer(dataFrame(ids[0], last));
    channel.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::close, ids[0], 0)));
    const auto later = Uuid::random();
    channel.receiveFromPeer(openFrame(later));
    EXPECT_EQ(tunnel.host->streamCount(), 2u);
    EXPECT_EQ(closesFor(channel, later), 1u) << "an open beyond the limit was carried";
    async::runUntil([&] { return service.connections[0].ended; });
    EXPECT_EQ(service.connections[0].received.size(), 4 * last.size());
}

// A peer that does not take the closes answering its refused opens, or that sends a frame longer
// than one channel message, is told to the owner once; nothing it sends counts after it.
TEST(DirectTunnelMultiplexer, APeerPastItsBoundsIsToldOnceAndNotHeardAgain) {
    struct Case {
        const char *name;
        std::function<void(InMemoryDataChannel &)> send;
        std::vector<std::string> told;
    };
    const std::string room(DirectTunnelFrame::kMaxFrameBytes - DirectTunnelFrame::kHeaderBytes - 1, 'p');
    const std::vector<Case> cases{
        {"as many waiting refusals as allowed",
         [](InMemoryDataChannel &c) {
             for (int i = 0; i < 4; ++i) c.receiveFromPeer(openFrame(Uuid::random(), 22));
         },
         {}},
        {"one refusal more",
         [](InMemoryDataChannel &c) {
             for (int i = 0; i < 5; ++i) c.receiveFromPeer(openFrame(Uuid::random(), 22));
         },
         {"refused opens"}},
        {"a frame as long as a channel message",
         [&](InMemoryDataChannel &c) { c.receiveFromPeer(bytesOf(*DirectTunnelFrame::encodeMessage(kStream, "l", room))); },
         {}},
        {"a frame one byte longer",
         [&](InMemoryDataChannel &c) {
             c.receiveFromPeer(bytesOf(*DirectTunnelFrame::encodeMessage(kStream, "l", room)) + "p");
             c.receiveFromPeer(bytesOf(*DirectTunnelFrame::encodeMessage(kStream, "l", "")));
         },
         {"frame length"}},
        {"the parts of a message as long as a message may be",
         [&](InMemoryDataChannel &c) {
             for (const auto &part : DirectTunnelFrame::messageFrames(
                      kStream, "l",
                      std::string(DirectTunnelFrame::kMaxMessageBytes - DirectTunnelFrame::kHeaderBytes - 1, 'm')))
                 c.receiveFromPeer(bytesOf(part));
         },
         {}},
        {"a part that announces more parts than a message may have",
         [](InMemoryDataChannel &c) {
             c.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::messagePart, kStream,
                                                                 DirectTunnelFrame::kMaxParts, "p")));
         },
         {"message length"}},
        {"parts longer than a message may be",
         [&](InMemoryDataChannel &c) {
             for (auto left = DirectTunnelFrame::kMaxParts; left-- > 0;)
                 c.receiveFromPeer(bytesOf(DirectTunnelFrame::encode(DirectTunnelFrameKind::messagePart, kStream,
                                                                     static_cast<std::uint16_t>(left), room + "p")));
         },
         {"message length"}},
    };
    RawService service;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel tunnel(hostPorts(service.port()), DirectTunnelMultiplexer::defaultOptions().peerUid,
                      [](auto &options) { options.maxWaitingRefusals = 4; });
        auto &channel = *tunnel.hostChannel;
        channel.overrideBufferedAmount(DirectTunnelMultiplexer::kMaxBufferedAmount + 1);  // nothing leaves
        c.send(channel);
        EXPECT_EQ(tunnel.hostBeyondBounds, c.told);
        // After the report the peer's frames count no more.
        const std::size_t heard = tunnel.hostMessages.size();
        channel.receiveFromPeer(openFrame(Uuid::random()));
        channel.receiveFromPeer(bytesOf(*DirectTunnelFrame::encodeMessage(kStream, "after", "")));
        EXPECT_EQ(tunnel.host->streamCount(), c.told.empty() ? 1u : 0u);
        EXPECT_EQ(tunnel.hostMessages.size(), heard + (c.told.empty() ? 1u : 0u));
    }
}

// The largest message the session sends, a clipboard command of 16,384 bytes of control
// characters (six bytes each once escaped as JSON), and one with the longest label, are longer
// than one channel message: they travel in parts, every frame within a channel message, and
// arrive whole. One longer than any message may be is not sent, and the caller is told.
TEST(DirectTunnelMultiplexer, AMessageLongerThanAChannelMessageTravelsInParts) {
    const QByteArray paste = longestClipboardCommand();
    ASSERT_GT(paste.size(), 6 * 16'384);
    const std::string longestLabel(DirectTunnelFrame::kMaxLabelBytes, 'l');

    Tunnel tunnel;
    EXPECT_TRUE(tunnel.controller->sendMessage("clipboard.command", paste));
    EXPECT_TRUE(tunnel.controller->sendMessage(longestLabel, paste));
    EXPECT_FALSE(tunnel.controller->sendMessage(
        "l", QByteArray(static_cast<qsizetype>(DirectTunnelFrame::kMaxMessageBytes), 'x')));
    EXPECT_TRUE(tunnel.controller->sendMessage("screen.received", "after them"));
    async::runUntil([&] { return tunnel.hostMessages.size() == 3; });
    EXPECT_EQ(tunnel.hostMessages[0], std::pair(std::string("clipboard.command"), paste));
    EXPECT_EQ(tunnel.hostMessages[1], std::pair(longestLabel, paste));
    EXPECT_EQ(tunnel.hostMessages[2], std::pair(std::string("screen.received"), QByteArray("after them")));
    const auto &sent = tunnel.controllerChannel->sent();
    EXPECT_EQ(sent.size(), 2u + 3u + 1u);
    for (const auto &frame : sent) EXPECT_LE(static_cast<std::size_t>(frame.size()), DirectTunnelFrame::kMaxFrameBytes);
    EXPECT_TRUE(tunnel.hostBeyondBounds.empty());
}

}  // namespace
}  // namespace tolvan::tunnel
