// The host's media room server: the room protocol's WebSocket and the readiness answer share
// port 7880 of the bind address.
#include "AccessTokenVerifier.h"
#include "MediaKeyFile.h"
#include "MediaPort.h"
#include "MediaServerOptions.h"
#include "RoomServer.h"
#include "TestControl.h"

#include "async/SystemClock.h"
#include "httpd/HttpServer.h"
#include "process/ShutdownSignals.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

using namespace tolvan;
using namespace tolvan::mediaserver;

namespace {
constexpr quint16 kMediaPort = 7880;
constexpr int kShutdownGraceMs = 300;  // for the participants' leave messages to go out
}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    MediaServerOptions options;
    std::map<std::string, std::string> keys;
    // Bad options and an unreadable key file both end the process here, before a port is opened.
    try {
        options = MediaServerOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
        keys = MediaKeyFile::read(options.keyFile);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "livekit-server: %s\n", e.what());
        return 1;
    }

    async::SystemClock clock;
    RoomServer rooms(clock, AccessTokenVerifier(std::move(keys)), {});
    httpd::HttpServer readiness([](const httpd::HttpRequest &request, httpd::HttpResponder responder) {
        if (request.path == "/" && (request.method == "GET" || request.method == "HEAD")) {
            return responder.send(httpd::HttpResponse::json(200, {{"status", "ok"}}));
        }
        responder.send(httpd::HttpResponse::error(404, "Not found."));
    });
    // Declared after the room server and the readiness server, whose references its callbacks
    // hold, so that it is destroyed before them.
    MediaPort port([&rooms](QTcpSocket *socket) { rooms.handleConnection(socket); },
                   [&readiness](QTcpSocket *socket) { readiness.handleConnection(socket); });
    if (!port.listen(QHostAddress(QString::fromStdString(options.bindAddress)), kMediaPort)) {
        std::fprintf(stderr, "livekit-server: cannot listen on %s:%u: %s\n", options.bindAddress.c_str(), kMediaPort,
                     port.errorString().toUtf8().constData());
        return 1;
    }

    // Lives outside the if block so that the control keeps serving until the event loop ends.
    std::unique_ptr<httpd::HttpServer> testControl;
    if (options.testControlPort) {
        testControl = std::make_unique<httpd::HttpServer>(testControlHandler(rooms));
        if (!testControl->listen(QHostAddress::LocalHost, *options.testControlPort)) {
            std::fprintf(stderr, "livekit-server: cannot listen for the test control: %s\n",
                         testControl->errorString().toUtf8().constData());
            return 1;
        }
        // Prints the port that the server reports as bound, not the one asked for.
        std::printf("livekit-server: test control on 127.0.0.1:%u\n", testControl->serverPort());
    }

    process::ShutdownSignals shutdown;
    QObject::connect(&shutdown, &process::ShutdownSignals::received, &app, [&rooms] {
        // Read before shutdown(), which closes the connections this counts. Connections that have
        // not joined count too.
        const bool anyone = rooms.connectionCount() > 0;
        rooms.shutdown();
        // With nobody connected the delay is zero, yet quitting still goes through the event loop.
        // Otherwise the loop runs on for 300 ms, because queued messages are only written while it
        // runs.
        QTimer::singleShot(anyone ? kShutdownGraceMs : 0, [] { QCoreApplication::quit(); });
    });
    std::printf("livekit-server: listening on %s:%u\n", options.bindAddress.c_str(), kMediaPort);
    // Standard output is buffered in full when it is a pipe, so without the flush a parent process
    // waiting for these lines would not see them.
    std::fflush(stdout);
    return app.exec();
}
