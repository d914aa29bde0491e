// Streaming answers on a real loopback socket: written piece by piece, bounded for a client
// that does not read.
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
