// Streaming answers on a real loopback socket: written piece by piece, as the client takes them,
// and bounded for a client that does not read.
#include "async/testing/RunTask.h"
#include "httpd/HttpServer.h"
#include "httpd/testing/RawConnection.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvan::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Runs `client` on its own thread while the server's loop runs here.
void runClient(const std::function<void()> &client) {
    QEventLoop loop;
    std::thread thread([&] {
        client();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
}

TEST(HttpStream, WritesPiecesUntilItCloses) {
    std::vector<HttpStream> streams;
    HttpServer server([&](const HttpRequest &, HttpResponder responder) {
        HttpResponse head;
        head.headers.emplace_back("Content-Type", "text/event-stream");
        auto stream = responder.stream(head);
        EXPECT_TRUE(stream.write("event: put\ndata: 1\n\n"));
        responder.send(HttpResponse::error(500, "not while streaming"));  // ignored
        streams.push_back(stream);
        QTimer::singleShot(0, [stream] {
            stream.write("event: put\ndata: 2\n\n");
            stream.close();
            EXPECT_FALSE(stream.isOpen());
            EXPECT_FALSE(stream.write("late"));
        });
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::string received;
    runClient([&] {
        RawConnection client(server.serverPort());
        client.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        received = client.receiveUntilClosed(10s);
    });
    EXPECT_EQ(received,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
              "event: put\ndata: 1\n\nevent: put\ndata: 2\n\n");
    EXPECT_EQ(streams.size(), 1u);  // the pipelined request after the stream is never read
}

TEST(HttpStream, AClientThatDoesNotReadIsDropped) {
    HttpLimits limits;
    limits.maxOutputBytes = 16 * 1024;
    HttpStream stream;
    bool closed = false;
    HttpServer server(
        [&](const HttpRequest &, HttpResponder responder) {
            stream = responder.stream(HttpResponse{});
            stream.onClosed(&server, [&] { closed = true; });
        },
        limits);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::atomic<bool> connected = false;
    std::atomic<bool> release = false;
    std::thread client([&] {
        RawConnection connection(server.serverPort(),
                                 RawConnection::Options{.receiveBufferBytes = 4096});
        connection.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
        connected = true;
        while (!release) std::this_thread::sleep_for(1ms);  // never reads
    });
    async::runUntil([&] { return stream.isOpen(); });
    const std::string piece(4096, 'x');
    std::size_t written = 0;
    while (stream.write(piece)) {
        written += piece.size();
        ASSERT_LT(written, 64u * 1024 * 1024) << "the stream buffered without end";
    }
    async::runUntil([&] { return closed; });
    EXPECT_FALSE(stream.isOpen());
    release = true;
    client.join();
}

// A large answer written a piece at a time as the client takes it: the server holds one piece,
// however slowly the client reads, and the client gets every byte in order.
TEST(HttpStream, AnAnswerWrittenAsItDrainsHoldsOnePieceAtATime) {
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr int kPieces = 48;
    HttpStream stream;
    int written = 0;
    std::size_t mostUnsent = 0;
    const auto next = [&] {
        if (written == kPieces || !stream.isOpen()) return;
        mostUnsent = std::max(mostUnsent, stream.unsent());
        if (stream.unsent() > 0) return;  // the next drain writes on
        ASSERT_TRUE(stream.write(std::string(kPiece, char('a' + written % 26))));
        if (++written == kPieces) stream.close();
    };
    HttpServer server([&](const HttpRequest &, HttpResponder responder) {
        stream = responder.stream(HttpResponse{});
        stream.onDrained(&server, next);
        next();
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::string received;
    runClient([&] {
        RawConnection client(server.serverPort(), RawConnection::Options{.receiveBufferBytes = 4096});
        client.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
        received = client.receiveUntilClosed(30s);
    });
    EXPECT_EQ(written, kPieces);
    EXPECT_LE(mostUnsent, kPiece) << "more than a piece waited in the server";
    const auto body = received.substr(received.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), kPiece * kPieces);
    for (int i = 0; i < kPieces; ++i) EXPECT_EQ(body[std::size_t(i) * kPiece], char('a' + i % 26)) << i;
}

TEST(HttpStream, EndsWhenTheClientGoes) {
    HttpStream stream;
    bool closed = false;
    HttpServer server([&](const HttpRequest &, HttpResponder responder) {
        stream = responder.stream(HttpResponse{});
        stream.onClosed(&server, [&] { closed = true; });
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::atomic<bool> answered = false;
    std::thread client([&] {
        RawConnection connection(server.serverPort());
        connection.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
        connection.receiveSome(1024, 10s);
        answered = true;
    });  // the connection closes as the thread ends
    async::runUntil([&] { return closed; });
    client.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(stream.isOpen());
}

}  // namespace
}  // namespace tolvan::httpd
