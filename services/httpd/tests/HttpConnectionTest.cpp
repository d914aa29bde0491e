// The server on a real loopback socket, and one connection on a socket pair: requests that
// arrive pipelined on one connection.
#include "httpd/HttpConnection.h"
#include "httpd/HttpServer.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

namespace tolvan::httpd {
namespace {

int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Sends `bytes` on one connection while reading what comes back, until `answers` status lines
// have arrived (0: any number) or the server closes. The client runs on its own thread while
// the server's main loop runs here.
std::string exchange(const HttpServer &server, const std::string &bytes, int answers) {
    std::string received;
    QEventLoop loop;
    std::thread client([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            std::size_t sent = 0;
            char chunk[65536];
            while (answers == 0 || countOf(received, "HTTP/1.1 ") < answers) {
                pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
                if (::poll(&p, 1, 10'000) <= 0) break;
                if (p.revents & POLLOUT) {
                    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) sent += static_cast<std::size_t>(n);
                }
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                    const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
                    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        ::close(fd);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    return received;
}

TEST(HttpConnection, ServesEveryPipelinedRequestThatIsAnsweredAtOnce) {
    // A handler entered again from its own send would nest once per waiting request, and a few
    // thousand of them exhaust the stack.
    int depth = 0;
    int deepest = 0;
    HttpServer server([&](const HttpRequest &, HttpResponder responder) {
        deepest = std::max(deepest, ++depth);
        responder.send(HttpResponse::json(200, nlohmann::ordered_json::object()));
        --depth;
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    // Many more small requests than the connection's buffer takes at once.
    const std::string one = "GET /x HTTP/1.1\r\n\r\n";
    const int count = static_cast<int>(4 * (HttpLimits{}.maxHeadBytes + HttpLimits{}.maxBodyBytes) / one.size());
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += one;

    EXPECT_EQ(countOf(exchange(server, bytes, count), "HTTP/1.1 200 "), count);
    EXPECT_EQ(deepest, 1);
}

// While a request waits for its answer, what follows it is taken in up to one request's worth
// and then left with the sender. On a socket pair whose sending side buffers little, what the
// sender got rid of is what the connection holds, give or take that buffer.
TEST(HttpConnection, ARequestWaitingForItsAnswerHoldsBackAtMostOneRequestOfWhatFollows) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    const int sender = pair[1];
    const int small = 4096;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int requests = 0;
    std::optional<HttpResponder> held;
    const HttpHandler handler = [&](const HttpRequest &, HttpResponder responder) {
        ++requests;
        if (!held) held = responder;  // the first waits; nothing else may reach the handler meanwhile
    };
    const HttpLimits limits;
    const QPointer<HttpConnection> connection = new HttpConnection(pair[0], true, "127.0.0.1", handler, limits, nullptr);

    const std::string first = "GET /held HTTP/1.1\r\n\r\n";
    std::string bytes = first;
    while (bytes.size() < 512 * 1024) bytes += "GET /next HTTP/1.1\r\n\r\n";
    // Until the connection stops reading: sends that find no room however often it runs.
    std::size_t sent = 0;
    for (int stalled = 0; sent < bytes.size() && stalled < 5;) {
        const auto n = ::send(sender, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stalled = 0;
        } else {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            ++stalled;
        }
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(requests, 1);
    const std::size_t oneRequest = limits.maxHeadBytes + limits.maxBodyBytes;
    EXPECT_LT(sent, first.size() + oneRequest + 32 * 1024) << "taken in while the first request waits";

    // Once it is answered, the rest is taken up again.
    ASSERT_TRUE(held);
    held->send(HttpResponse::json(200, nlohmann::ordered_json::object()));
    QCoreApplication::processEvents();
    EXPECT_GT(requests, 1);
    delete connection.data();
    ::close(sender);
}

TEST(HttpConnection, AnswersHeadWithoutContent) {
    HttpServer server([](const HttpRequest &, HttpResponder responder) {
        responder.send(HttpResponse::json(200, {{"status", "ok"}}));
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    const std::string received =
        exchange(server, "HEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0);
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << received;
    const std::string body = R"({"status":"ok"})";
    EXPECT_NE(received.substr(0, headEnd).find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    EXPECT_EQ(received.find("HTTP/1.1 200 ", headEnd), headEnd + 4) << "the HEAD answer carried content";
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + body)) << received;
}

}  // namespace
}  // namespace tolvan::httpd
