// The host's question to the STUN server: the address it answers with, its retries, and the
// answers that do not count; and the same question to a real STUN server.
#include "hostservices/router/StunAddressProbe.h"

#include "RouterFixture.h"
#include "async/SystemClock.h"
#include "core/StunBinding.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace tolvan::hostservices::router {
namespace {

using namespace std::chrono_literals;
using protocol::StunBinding;

// A STUN server on loopback that answers each request as `answer` says: as a server behind
// which the host's NAT shows 198.51.100.2, or not at all.
class StunServer {
public:
    enum class Answer { mapped, silent, strayFirst };
    StunServer() {
        EXPECT_TRUE(m_socket.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { serve(); });
    }
    QString url() const { return QStringLiteral("stun:127.0.0.1:%1").arg(m_socket.localPort()); }
    Answer answer = Answer::mapped;
    int requests = 0;

private:
    void serve() {
        while (m_socket.hasPendingDatagrams()) {
            const auto datagram = m_socket.receiveDatagram();
            ++requests;
            const auto request = datagram.data().toStdString();
            if (answer == Answer::silent) continue;
            if (answer == Answer::strayFirst) {
                auto stray = request;
                stray[19] = static_cast<char>(stray[19] ^ 1);  // another transaction's
                send(datagram, StunBinding::answer(stray, {0x0A000001, 1}));
            }
            send(datagram, StunBinding::answer(request, {0xC6336402, 40123}));
        }
    }
    void send(const QNetworkDatagram &to, const std::optional<std::string> &reply) {
        if (reply) m_socket.writeDatagram(to.makeReply(QByteArray::fromStdString(*reply)));
    }
    QUdpSocket m_socket;
};

class StunProbe : public testing::Test {
protected:
    async::ManualClock clock;
    StunServer server;
};

TEST_F(StunProbe, GivesTheAddressTheServerSaw) {
    for (const auto answer : {StunServer::Answer::mapped, StunServer::Answer::strayFirst}) {
        server.answer = answer;
        StunAddressProbe probe(server.url(), clock);
        Started<std::optional<QString>> asked(probe.publicIPv4({}));
        EXPECT_EQ(asked.get(), QStringLiteral("198.51.100.2"));
    }
    EXPECT_EQ(server.requests, 2);
}

TEST_F(StunProbe, AsksThreeTimesThenGivesNone) {
    server.answer = StunServer::Answer::silent;
    StunAddressProbe probe(server.url(), clock);
    Started<std::optional<QString>> asked(probe.publicIPv4({}));
    int sent = 0;
    for (const auto wait : {250ms, 500ms, 1000ms}) {
        async::runUntil([&] { return server.requests == sent + 1 && clock.pendingTimers() > 0; });
        ++sent;
        EXPECT_FALSE(asked.done());
        clock.advance(wait);
    }
    EXPECT_EQ(asked.get(), std::nullopt);
    EXPECT_EQ(server.requests, 3);
}

TEST_F(StunProbe, AServerWithoutAnIPv4AddressIsNotAsked) {
    for (const auto *url : {"stun:", "stun:[::1]:3478", "stun::3478"}) {
        SCOPED_TRACE(url);
        StunAddressProbe probe(QString::fromLatin1(url), clock);
        Started<std::optional<QString>> asked(probe.publicIPv4({}));
        EXPECT_EQ(asked.get(), std::nullopt);
    }
    EXPECT_EQ(server.requests, 0);
}

// The same question to Debian's coturn, a STUN server of its own on loopback (no TURN, no TLS, no
// database of the machine's), which sees the host at 127.0.0.1. It listens on UDP alone: the TCP
// port of the same number may be another program's, and coturn answers nothing while it retries
// to take that.
TEST(StunProbeAgainstCoturn, GivesTheAddressTheServerSaw) {
    QTemporaryDir folder;
    quint16 port = 0;
    {
        QUdpSocket free;  // a port nobody holds, given up just before the server takes it
        ASSERT_TRUE(free.bind(QHostAddress::LocalHost, 0));
        port = free.localPort();
    }
    QTcpServer other;  // holds the TCP port of that number, as another program may
    other.listen(QHostAddress::LocalHost, port);
    QProcess coturn;
    coturn.setProcessChannelMode(QProcess::MergedChannels);
    coturn.start(QStringLiteral("turnserver"),
                 {"-c", "/dev/null", "-v", "--stun-only", "--listening-ip", "127.0.0.1", "--listening-port",
                  QString::number(port), "--no-cli", "--no-tcp", "--no-tls", "--no-dtls", "--log-file", "stdout",
                  "--simple-log", "--pidfile", folder.filePath("turnserver.pid"), "--userdb", folder.filePath("turndb")});
    ASSERT_TRUE(coturn.waitForStarted()) << "turnserver (coturn) is not installed";
    const QByteArray listening = "UDP listener opened on: 127.0.0.1:" + QByteArray::number(port);
    QByteArray output;
    async::runUntil([&] {
        output += coturn.readAll();
        return output.contains(listening) || coturn.state() == QProcess::NotRunning;
    });
    ASSERT_TRUE(output.contains(listening)) << output.toStdString();

    async::SystemClock clock;
    StunAddressProbe probe(QStringLiteral("stun:127.0.0.1:%1").arg(port), clock);
    Started<std::optional<QString>> asked(probe.publicIPv4({}));
    EXPECT_EQ(asked.get(), QStringLiteral("127.0.0.1"));
    coturn.terminate();
    coturn.waitForFinished();
}

}  // namespace
}  // namespace tolvan::hostservices::router
