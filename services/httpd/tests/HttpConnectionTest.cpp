// The server on a real loopback socket: requests that arrive pipelined on one connection.
#include "httpd/HttpServer.h"

#include <QEventLoop>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace tolvan::httpd {
namespace {

// Sends `bytes` on one connection, then counts the answers until the server has sent `expected`
// or closes. Blocking; runs beside the server's main loop.
int countAnswers(quint16 port, const std::string &bytes, int expected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    int answers = 0;
    char chunk[65536];
    while (answers < expected) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t at; (at = received.find("HTTP/1.1 200 ")) != std::string::npos;) {
            ++answers;
            received.erase(0, at + 1);
        }
    }
    ::close(fd);
    return answers;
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

    // As many small requests as the connection's buffer takes at once.
    const std::string one = "GET /x HTTP/1.1\r\n\r\n";
    const int count = static_cast<int>(2 * (HttpLimits{}.maxHeadBytes + HttpLimits{}.maxBodyBytes) / one.size());
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += one;

    QEventLoop loop;
    int answers = 0;
    std::thread client([&] {
        answers = countAnswers(server.serverPort(), bytes, count);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    EXPECT_EQ(answers, count);
    EXPECT_EQ(deepest, 1);
}

}  // namespace
}  // namespace tolvan::httpd
