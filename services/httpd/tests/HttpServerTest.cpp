// The server's limits on real loopback sockets, with short time-outs where the test waits for
// one: TLS handshakes and requests that do not finish, the size of a head, a client that does not
// read its answers, the connection limit, and where a request came from.
#include "httpd/HttpServer.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/RawConnection.h"

#include "http/LoopbackCertificates.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace tolvan::httpd {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpClient;
using testing::RawConnection;

std::shared_ptr<const TlsServerContext> loopbackTls() {
    static const auto ca = http::makeCertificateAuthority("Test CA", 24h);
    const auto server = http::issueLoopbackServerCertificate(ca, 1, 24h);
    return std::make_shared<const TlsServerContext>((server.certificate + ca.certificate).toStdString(),
                                                    server.key.toStdString());
}

// Runs `client` on its own thread while the server's main loop runs here.
void asClient(const std::function<void()> &client) {
    QEventLoop loop;
    std::thread thread([&] {
        client();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
}

class HttpServerLimits : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
    void start(HttpLimits limits, bool tls) {
        m_tls = tls;
        m_server = std::make_unique<HttpServer>(
            [this](const HttpRequest &request, HttpResponder responder) {
                m_lastFromLoopback = request.fromLoopback;
                responder.send(HttpResponse::json(200, {{"path", request.path}}));
            },
            limits, tls ? loopbackTls() : nullptr);
        ASSERT_TRUE(m_server->listen(QHostAddress::LocalHost, 0));
    }
    int get(const std::string &path = "/") const {
        try {
            return LoopbackHttpClient(m_server->serverPort(), m_tls).request("GET", path).status;
        } catch (const std::runtime_error &) {
            return 0;
        }
    }
    RawConnection::Options options() const { return {.tls = m_tls}; }

    bool m_tls = false;
    bool m_lastFromLoopback = false;
    std::unique_ptr<HttpServer> m_server;
};

TEST_F(HttpServerLimits, AHandshakeThatDoesNotFinishIsClosedAtItsTimeOut) {
    start({.requestTimeout = 10s, .handshakeTimeout = 300ms}, true);
    asClient([&] {
        RawConnection silent(m_server->serverPort());
        RawConnection partial(m_server->serverPort());
        partial.send(std::string("\x16\x03\x01\x02\x00\x01", 6));
        EXPECT_EQ(get(), 200) << "pending handshakes keep nobody out";
        EXPECT_TRUE(silent.waitUntilClosed(10s));
        EXPECT_TRUE(partial.waitUntilClosed(10s));
    });
}

TEST_F(HttpServerLimits, ARequestThatDoesNotFinishAfterTheHandshakeIsAnswered408) {
    start({.requestTimeout = 300ms, .handshakeTimeout = 10s}, true);
    asClient([&] {
        RawConnection slow(m_server->serverPort(), options());
        slow.send("GET / HTTP/1.1\r\nX-A: ");
        const auto answer = slow.receiveUntilClosed(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
        EXPECT_TRUE(slow.closedByPeer());
    });
}

TEST_F(HttpServerLimits, AHeadOfExactlyTheLimitIsTakenAndOneByteMoreIsRefused431) {
    start({}, false);
    const std::size_t limit = HttpLimits{}.maxHeadBytes;
    // A whole head of `size` bytes, the blank line that ends it included.
    const auto head = [](std::size_t size) {
        std::string bytes = "GET /edge HTTP/1.1\r\nX-Pad: ";
        bytes += std::string(size - bytes.size() - 4, 'p');
        return bytes + "\r\n\r\n";
    };
    asClient([&] {
        ASSERT_EQ(head(limit).size(), limit);
        EXPECT_EQ(LoopbackHttpClient(m_server->serverPort()).raw(head(limit)).status, 200);
        EXPECT_EQ(LoopbackHttpClient(m_server->serverPort()).raw(head(limit + 1)).status, 431);
    });
}

// With the normal time-out: the answers it leaves behind close it, not the time they wait.
TEST_F(HttpServerLimits, APipeliningClientThatNeverReadsIsClosedForItsPendingAnswers) {
    start({}, false);
    ASSERT_EQ(HttpLimits{}.requestTimeout, 30s);
    asClient([&] {
        RawConnection hostile(m_server->serverPort(), {.receiveBufferBytes = 4096});
        // Answers of a few KiB each (the path comes back in them), so that few requests fill the buffers.
        const std::string request = "GET /" + std::string(4000, 'u') + " HTTP/1.1\r\n\r\n";
        std::string burst;
        while (burst.size() < 16 * 1024) burst += request;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!hostile.closedByPeer() && std::chrono::steady_clock::now() < until) hostile.send(burst, 100ms);
        EXPECT_TRUE(hostile.closedByPeer()) << "still open after 10 s";
    });
}

TEST_F(HttpServerLimits, AtTheConnectionLimitTheLongestIdleConnectionMakesRoom) {
    start({.maxConnections = 3}, false);
    asClient([&] {
        RawConnection oldest(m_server->serverPort());
        RawConnection busy(m_server->serverPort());
        busy.send("GET / HTTP/1.1\r\n");
        RawConnection idle(m_server->serverPort());
        EXPECT_EQ(get(), 200);
        EXPECT_TRUE(oldest.waitUntilClosed(10s));
        EXPECT_FALSE(busy.waitUntilClosed(200ms)) << "a connection with a request under way stays";
        busy.send("\r\n");
        EXPECT_TRUE(busy.receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
    });
}

TEST_F(HttpServerLimits, AtTheConnectionLimitWithNoneIdleAcceptingWaitsForAClose) {
    start({.maxConnections = 2}, false);
    asClient([&] {
        auto first = std::make_unique<RawConnection>(m_server->serverPort());
        auto second = std::make_unique<RawConnection>(m_server->serverPort());
        first->send("GET / HTTP/1.1\r\n");
        second->send("GET / HTTP/1.1\r\n");
        RawConnection waiting(m_server->serverPort());  // in the listen queue
        waiting.send("GET /third HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(waiting.receiveSome(4096, 300ms)) << "admitted beyond the limit";
        first.reset();
        EXPECT_TRUE(waiting.receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
    });
}

// One peer address at its own bound makes room among its own connections, or is refused; the
// other addresses, and the proxies that carry many clients, do not notice.
TEST_F(HttpServerLimits, AtTheBoundOfOneAddressOnlyItsOwnConnectionsMakeRoom) {
    start({.maxConnectionsPerAddress = 2}, false);
    m_server->setUnboundedAddresses({"127.0.0.4"});
    const auto from = [&](const char *address) {
        return std::make_unique<RawConnection>(m_server->serverPort(), RawConnection::Options{.sourceAddress = address});
    };
    const auto getFrom = [&](const char *address) {
        try {
            return LoopbackHttpClient(m_server->serverPort(), false, address).request("GET", "/").status;
        } catch (const std::runtime_error &) {
            return 0;
        }
    };
    asClient([&] {
        auto idle = from("127.0.0.2");
        auto busy = from("127.0.0.2");
        busy->send("GET / HTTP/1.1\r\n");
        auto neighbour = from("127.0.0.3");
        auto other = from("127.0.0.3");
        EXPECT_EQ(getFrom("127.0.0.2"), 200) << "at the bound, its idle connection makes room";
        EXPECT_TRUE(idle->waitUntilClosed(10s));
        EXPECT_FALSE(busy->waitUntilClosed(0ms)) << "a connection with a request under way stays";

        auto busyToo = from("127.0.0.2");
        busyToo->send("GET / HTTP/1.1\r\n");
        auto refused = from("127.0.0.2");
        refused->send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(refused->waitUntilClosed(10s)) << "one past the bound with none idle is closed";
        EXPECT_FALSE(busy->waitUntilClosed(0ms));
        EXPECT_FALSE(neighbour->waitUntilClosed(0ms));
        EXPECT_FALSE(other->waitUntilClosed(0ms)) << "another address at its bound keeps its connections";

        std::vector<std::unique_ptr<RawConnection>> proxied;
        for (int i = 0; i < 3; ++i) proxied.push_back(from("127.0.0.4"));
        EXPECT_EQ(getFrom("127.0.0.4"), 200);
        for (auto &connection : proxied) EXPECT_FALSE(connection->waitUntilClosed(0ms)) << "a proxy is not bounded";
        busy->send("\r\n");
        EXPECT_TRUE(busy->receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
    });
}

// A server that bounds each address shares its limit among them: a few addresses holding every
// connection with requests that never end keep no other address out. A newcomer from an address
// that holds fewer takes the connection longest in its request of the address that holds most;
// one from an address that holds as many as any is closed.
TEST_F(HttpServerLimits, AtTheConnectionLimitAnAddressThatHoldsFewerTakesAConnectionOfTheOneThatHoldsMost) {
    start({.maxConnections = 4, .maxConnectionsPerAddress = 3}, false);
    const auto from = [&](const char *address) {
        return std::make_unique<RawConnection>(m_server->serverPort(), RawConnection::Options{.sourceAddress = address});
    };
    const auto busyFrom = [&](const char *address) {
        auto connection = from(address);
        connection->send("GET / HTTP/1.1\r\n");  // never finished
        return connection;
    };
    asClient([&] {
        auto first = busyFrom("127.0.0.2");
        auto second = busyFrom("127.0.0.2");
        auto third = busyFrom("127.0.0.2");
        auto neighbour = busyFrom("127.0.0.3");  // the limit, and none of the four is idle
        auto quiet = from("127.0.0.5");
        quiet->send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(quiet->receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
        EXPECT_TRUE(first->waitUntilClosed(10s)) << "the longest in its request, of the address that holds most";

        auto neighbourToo = busyFrom("127.0.0.3");  // 1 of 127.0.0.3 is fewer than 2 of 127.0.0.2
        EXPECT_TRUE(second->waitUntilClosed(10s));
        auto onePast = busyFrom("127.0.0.3");  // 2 of 127.0.0.3 are the most
        EXPECT_TRUE(onePast->waitUntilClosed(10s));
        EXPECT_FALSE(quiet->waitUntilClosed(0ms)) << "an idle connection of an address that holds fewer stays";
        quiet->send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(quiet->receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
        for (auto *kept : {third.get(), neighbour.get(), neighbourToo.get()}) {
            EXPECT_FALSE(kept->waitUntilClosed(0ms));
            kept->send("\r\n");
            EXPECT_TRUE(kept->receiveSome(4096, 10s).value_or("").starts_with("HTTP/1.1 200 "));
        }
    });
}

TEST_F(HttpServerLimits, AConnectionAcceptedElsewhereIsServedWithWhatItHadReadAlready) {
    start({}, false);
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&other, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = other.nextPendingConnection();
        // Handed over once the first bytes are in the socket's buffer, as a server that looks
        // at them to decide would.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (socket->bytesAvailable() >= 10) m_server->handleConnection(socket);
        });
    });
    asClient([&] {
        RawConnection client(other.serverPort());
        client.send("GET /handed HTTP/1.1\r\n");
        std::this_thread::sleep_for(200ms);  // the first part goes on its own
        client.send("Connection: close\r\n\r\n");
        const auto answer = client.receiveUntilClosed(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_NE(answer.find(R"({"path":"/handed"})"), std::string::npos) << answer;
    });
    EXPECT_TRUE(m_lastFromLoopback);
}

TEST_F(HttpServerLimits, RequestsOverLoopbackAreMarkedSo) {
    for (const auto *address : {"127.0.0.1", "::1"}) {
        HttpServer server([&](const HttpRequest &request, HttpResponder responder) {
            m_lastFromLoopback = request.fromLoopback;
            responder.send(HttpResponse::json(200, nlohmann::ordered_json::object()));
        });
        ASSERT_TRUE(server.listen(QHostAddress(QString::fromLatin1(address)), 0)) << address;
        m_lastFromLoopback = false;
        asClient([&] {
            // The test client speaks IPv4; for ::1 it goes through a raw socket of its own.
            const int family = std::string(address) == "::1" ? AF_INET6 : AF_INET;
            const int fd = ::socket(family, SOCK_STREAM, 0);
            sockaddr_storage storage{};
            socklen_t length;
            if (family == AF_INET6) {
                auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(server.serverPort());
                v6.sin6_addr = in6addr_loopback;
                length = sizeof v6;
            } else {
                auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
                v4.sin_family = AF_INET;
                v4.sin_port = htons(server.serverPort());
                v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof v4;
            }
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&storage), length), 0);
            const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char chunk[1024];
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(fd);
        });
        EXPECT_TRUE(m_lastFromLoopback) << address;
    }
}

}  // namespace
}  // namespace tolvan::httpd
