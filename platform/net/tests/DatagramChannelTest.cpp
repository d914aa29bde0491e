/*
 * Exchanges real datagrams over loopback while a manual clock holds time still, so a time-out
 * comes only when a test advances it.
 */
#include "net/DatagramChannel.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <optional>

namespace tolvan::net {
namespace {

using namespace std::chrono_literals;

struct Peer {
    QUdpSocket socket;
    Peer() { EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, 0)); }
    quint16 port() const { return socket.localPort(); }
};

TEST(DatagramChannel, TakesOnlyThePeersDatagrams) {
    async::ManualClock clock;
    Peer peer, stranger;
    DatagramChannel channel(QHostAddress::LocalHost, peer.port(), clock);
    ASSERT_TRUE(channel.isOpen());
    ASSERT_TRUE(channel.send("ping"));
    async::runUntil([&] { return peer.socket.hasPendingDatagrams(); });
    const QNetworkDatagram request = peer.socket.receiveDatagram();
    EXPECT_EQ(request.data(), "ping");

    // The channel's port was picked by the system, so it is learned from the request. The stranger
    // writes first, and its datagram must be dropped for the peer's to be returned.
    stranger.socket.writeDatagram("from a stranger", QHostAddress::LocalHost, request.senderPort());
    peer.socket.writeDatagram(QByteArray(1500, 'x'), QHostAddress::LocalHost, request.senderPort());
    const auto reply = async::runTask(channel.receive({}, 250ms, 1100));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, QByteArray(1100, 'x'));
}

TEST(DatagramChannel, NothingWhenTheTimeOutPasses) {
    async::ManualClock clock;
    Peer peer;
    DatagramChannel channel(QHostAddress::LocalHost, peer.port(), clock);
    // The outer optional says whether receive has ended, the inner one what it returned.
    std::optional<std::optional<QByteArray>> result;
    auto wait = [&]() -> QCoro::Task<> { result = co_await channel.receive({}, 500ms, 1100); };
    // The task runs up to its first wait at once, so its deadline is set before the clock moves:
    // 499 ms is too early, 1 ms more reaches 500.
    auto task = wait();
    clock.advance(499ms);
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace tolvan::net
