#include "async/Cancelled.h"
#include "async/ProcessLines.h"
#include "async/Sockets.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

TEST(ProcessLines, ReturnsWholeLinesOnlyAndEndsWhenTheProcessExits) {
    QProcess cat;
    cat.start("cat", {});
    ASSERT_TRUE(cat.waitForStarted());
    cat.write("one\ntw");
    EXPECT_EQ(runTask(readLine({}, cat)), QByteArray("one"));

    std::optional<std::optional<QByteArray>> second;
    auto read = [&]() -> QCoro::Task<> { second = co_await readLine({}, cat); };
    auto task = read();
    // "tw" alone is no line; the read waits for the rest.
    runUntil([&] { return cat.bytesAvailable() > 0 || second.has_value(); });
    EXPECT_FALSE(second.has_value());
    cat.write("o\nlast");
    cat.closeWriteChannel();
    runTask(std::move(task));
    EXPECT_EQ(*second, QByteArray("two"));
    EXPECT_EQ(runTask(readLine({}, cat)), QByteArray("last"));
    EXPECT_EQ(runTask(readLine({}, cat)), std::nullopt);
}

TEST(ProcessLines, AStopCancelsAWaitingRead) {
    QProcess cat;
    cat.start("cat", {});
    ASSERT_TRUE(cat.waitForStarted());
    std::stop_source stop;
    auto task = readLine(stop.get_token(), cat);
    stop.request_stop();
    EXPECT_THROW(runTask(std::move(task)), Cancelled);
    cat.closeWriteChannel();
    cat.waitForFinished();
}

TEST(Sockets, ConnectSucceedsOrFailsFastOnARefusal) {
    ManualClock clock;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    QTcpSocket socket;
    EXPECT_NO_THROW(runTask(connectTcp({}, socket, QHostAddress::LocalHost, port, clock, 5s)));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);

    server.close();
    QTcpSocket refused;
    try {
        runTask(connectTcp({}, refused, QHostAddress::LocalHost, port, clock, 5s));
        FAIL() << "connected to a closed port";
    } catch (const SocketError &e) {
        EXPECT_EQ(e.code(), QAbstractSocket::ConnectionRefusedError);
    }
    EXPECT_EQ(clock.elapsed(), 0s);  // no time-out was needed
}

TEST(Sockets, DatagramArrivesOrTheWaitTimesOut) {
    ManualClock clock;
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    QUdpSocket sender;
    sender.writeDatagram("ping", QHostAddress::LocalHost, receiver.localPort());
    const auto datagram = runTask(receiveDatagram({}, receiver, clock, 2s));
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->data(), QByteArray("ping"));

    std::optional<std::optional<QNetworkDatagram>> late;
    auto wait = [&]() -> QCoro::Task<> { late = co_await receiveDatagram({}, receiver, clock, 2s); };
    auto task = wait();
    clock.advance(2s);
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(late->has_value());
}

TEST(Sockets, EachDatagramWakesTheWaitAsItComes) {
    ManualClock clock;
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    QUdpSocket sender;
    const std::vector<QByteArray> sent{"one", "two", "three"};
    std::vector<QByteArray> received;
    auto receiveAll = [&]() -> QCoro::Task<> {
        while (received.size() < sent.size()) {
            const auto datagram = co_await receiveDatagram({}, receiver, clock, 2s);
            if (!datagram) co_return;
            received.push_back(datagram->data());
        }
    };
    auto task = receiveAll();
    // Each datagram is sent once the one before it was read and the loop has run what that
    // queued; no time passes on the clock, so only the datagram's arrival can end the wait.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sender.writeDatagram(sent[i], QHostAddress::LocalHost, receiver.localPort());
        runUntil([&] { return received.size() > i; });
        clock.drain();
    }
    runTask(std::move(task));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(clock.elapsed(), 0s);
}

}  // namespace
}  // namespace tolvan::async
