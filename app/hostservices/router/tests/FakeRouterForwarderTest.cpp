// The fake router's TCP forwarding on loopback: bytes go both ways, and either end going, or
// the mapping going while connections run through it, closes the other end.
#include "async/testing/RunTask.h"
#include "hostservices/router/testing/FakeRouterForwarder.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace tolvan::hostservices::router {
namespace {

class FakeRouterForwarderTest : public testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(internal.listen(QHostAddress::LocalHost, 0));
        // A free port for the mapping: the forwarder is told its external port.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        externalPort = probe.serverPort();
        probe.close();
        ASSERT_TRUE(forwarder.open(externalPort, QStringLiteral("TCP"), QHostAddress::LocalHost, internal.serverPort()));
    }

    // A client through the mapping and the internal end it reached, talking.
    void connectThrough() {
        client.connectToHost(QHostAddress::LocalHost, externalPort);
        async::runUntil([&] { return internal.hasPendingConnections(); });
        inside.reset(internal.nextPendingConnection());
        client.write("ping");
        QByteArray atInside;
        async::runUntil([&] {
            atInside += inside->readAll();
            return atInside == "ping";
        });
        inside->write("pong");
        QByteArray atClient;
        async::runUntil([&] {
            atClient += client.readAll();
            return atClient == "pong";
        });
    }

    QTcpServer internal;
    quint16 externalPort = 0;
    FakeRouterForwarder forwarder{QHostAddress::LocalHost};
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> inside;
};

struct EndCase {
    const char *name;
    std::function<void(FakeRouterForwarderTest &)> end;
};
class ForwardedConnection : public FakeRouterForwarderTest, public testing::WithParamInterface<EndCase> {};

TEST_P(ForwardedConnection, CarriesBytesBothWaysAndClosesWithEitherEnd) {
    connectThrough();
    GetParam().end(*this);
    async::runUntil([&] {
        return client.state() == QAbstractSocket::UnconnectedState &&
               inside->state() == QAbstractSocket::UnconnectedState;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForwardedConnection,
    testing::Values(EndCase{"ClientCloses", [](FakeRouterForwarderTest &t) { t.client.disconnectFromHost(); }},
                    EndCase{"InternalEndCloses", [](FakeRouterForwarderTest &t) { t.inside->disconnectFromHost(); }},
                    // The listening side goes with the mapping, and the connections it accepted with it.
                    EndCase{"MappingRemoved",
                            [](FakeRouterForwarderTest &t) {
                                t.forwarder.close(t.externalPort, QStringLiteral("TCP"));
                            }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::hostservices::router
