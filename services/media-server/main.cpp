// The host's media room server. This build answers its readiness probe on port 7880 of the
// bind address; rooms are served by the room layer.
#include "MediaKeyFile.h"
#include "MediaServerOptions.h"

#include "httpd/HttpServer.h"
#include "httpd/ShutdownSignals.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>

using namespace tolvan;
using namespace tolvan::mediaserver;

namespace {
constexpr quint16 kHttpPort = 7880;
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    MediaServerOptions options;
    std::map<std::string, std::string> keys;
    try {
        options = MediaServerOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
        keys = MediaKeyFile::read(options.keyFile);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "livekit-server: %s\n", e.what());
        return 1;
    }

    httpd::HttpServer server([](const httpd::HttpRequest &request, httpd::HttpResponder responder) {
        if (request.path == "/" && (request.method == "GET" || request.method == "HEAD")) {
            return responder.send(httpd::HttpResponse::json(200, {{"status", "ok"}}));
        }
        responder.send(httpd::HttpResponse::error(404, "Not found."));
    });
    if (!server.listen(QHostAddress(QString::fromStdString(options.bindAddress)), kHttpPort)) {
        std::fprintf(stderr, "livekit-server: cannot listen on %s:%u: %s\n", options.bindAddress.c_str(), kHttpPort,
                     server.errorString().toUtf8().constData());
        return 1;
    }
    httpd::ShutdownSignals shutdown;
    QObject::connect(&shutdown, &httpd::ShutdownSignals::received, &app, [] { QCoreApplication::quit(); });
    std::printf("livekit-server: listening on %s:%u\n", options.bindAddress.c_str(), kHttpPort);
    std::fflush(stdout);
    return app.exec();
}
