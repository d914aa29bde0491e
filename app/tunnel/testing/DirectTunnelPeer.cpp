// One end of a direct tunnel in a process of its own, for the end-to-end test: the two ends
// meet through signalling documents in the realtime database, and their data channel is a
// loopback TCP connection whose address the host gives as its answer (in place of WebRTC). The
// host carries the streams to its control plane and media server; the controller prints the
// ports of its listeners. The ID token is the first line of standard input.
//
//   direct_tunnel_peer --role host --database URL --ca FILE --user UID --control-plane-port P --media-port M
//   direct_tunnel_peer --role controller --database URL --ca FILE --user UID
#include "async/SystemClock.h"
#include "core/Uuid.h"
#include "http/NetworkHttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "tunnel/DirectSignalStore.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "tunnel/testing/SocketDataChannel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

namespace {

using namespace tolvan;
using realtimedb::Value;
using tunnel::DirectTunnelMultiplexer;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void fail(const std::string &why) {
    std::fprintf(stderr, "direct_tunnel_peer: %s\n", why.c_str());
    QCoreApplication::exit(1);
}

// Runs a write and reports its failure.
void run(QCoro::Task<> write, const char *what) {
    [](QCoro::Task<> task, std::string name) -> QCoro::Task<> {
        try {
            co_await task;
        } catch (const std::exception &e) {
            fail(name + " failed: " + e.what());
        }
    }(std::move(write), what);
}

struct Peer {
    async::SystemClock clock;
    std::unique_ptr<http::NetworkHttpClient> http;
    std::unique_ptr<realtimedb::RestRealtimeDatabase> database;
    std::unique_ptr<tunnel::DirectSignalStore> store;
    std::unique_ptr<tunnel::SocketDataChannel> channel;
    std::unique_ptr<DirectTunnelMultiplexer> multiplexer;
    QTcpServer server;
    std::set<std::string> answered;
    tunnel::DirectTunnelPortMap ports;
    bool announced = false;

    void host() {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] { acceptChannel(); });
        store->observeDocuments([this](std::vector<tunnel::DirectSignalDocument> documents) {
            if (!announced) {
                announced = true;
                say("direct tunnel peer: host listening");
            }
            for (const auto &document : documents) {
                if (document.string("state") != "offered" || answered.contains(document.id)) continue;
                answered.insert(document.id);
                answer(document.id);
            }
        });
    }
    void answer(const std::string &documentID) {
        if (!server.isListening() && !server.listen(QHostAddress::LocalHost, 0)) return fail("no channel port");
        run(store->updateValues({}, {{"answer", "tcp:" + std::to_string(server.serverPort())}, {"state", "answered"}},
                                documentID),
            "the answer");
    }

    void acceptChannel() {
        auto *socket = server.nextPendingConnection();
        if (!socket || multiplexer) return;
        socket->setParent(nullptr);
        channel = std::make_unique<tunnel::SocketDataChannel>(std::unique_ptr<QTcpSocket>(socket));
        auto options = DirectTunnelMultiplexer::defaultOptions();
        options.ports = ports;
        multiplexer = std::make_unique<DirectTunnelMultiplexer>(
            DirectTunnelMultiplexer::Role::host, *channel, [] {}, [](const std::string &, const QByteArray &) {},
            options);
    }

    void controller() {
        const std::string documentID = protocol::Uuid::random().toLowerString();
        const double now = std::chrono::duration<double, std::milli>(clock.wallTime().time_since_epoch()).count();
        const Value offer{{"hostDeviceId", protocol::Uuid::random().toLowerString()},
                          {"controllerDeviceId", protocol::Uuid::random().toLowerString()},
                          {"offer", "tcp"},
                          {"answer", ""},
                          {"controllerCandidates", Value::object()},
                          {"hostCandidates", Value::object()},
                          {"state", "offered"},
                          {"createdAt", now},
                          {"expiresAt", now + 180'000.0},
                          {"schemaVersion", 1}};
        run(store->setValue({}, offer, documentID), "the offer");
        store->observeDocument(documentID, [this, documentID](std::optional<tunnel::DirectSignalDocument> document) {
            if (!document || multiplexer) return;
            const auto answer = document->string("answer").value_or("");
            if (!answer.starts_with("tcp:")) return;
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(std::stoi(answer.substr(4))));
            if (!socket->waitForConnected(10'000)) return fail("the host's channel port does not answer");
            channel = std::make_unique<tunnel::SocketDataChannel>(std::move(socket));
            multiplexer = std::make_unique<DirectTunnelMultiplexer>(
                DirectTunnelMultiplexer::Role::controller, *channel, [] {},
                [](const std::string &, const QByteArray &) {});
            listen(documentID);
        });
    }
    void listen(const std::string &documentID) {
        [](Peer *peer, std::string id) -> QCoro::Task<> {
            try {
                co_await peer->multiplexer->startListener({}, 0, 8080);
                co_await peer->multiplexer->startListener({}, 0, 7880);
                const Value connected{{"state", "connected"}};
                co_await peer->store->updateValues({}, connected, id);
            } catch (const std::exception &e) {
                fail(std::string("the listeners failed: ") + e.what());
                co_return;
            }
            const auto listening = peer->multiplexer->listeningPorts();
            say("direct tunnel peer: controller ports " + std::to_string(listening[0]) + " " +
                std::to_string(listening[1]));
        }(this, documentID);
    }
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption role("role", "host or controller", "role");
    const QCommandLineOption databaseUrl("database", "the realtime database's base URL", "url");
    const QCommandLineOption ca("ca", "the cloud's CA certificate", "file");
    const QCommandLineOption user("user", "the signed-in user's id", "uid");
    const QCommandLineOption controlPlanePort("control-plane-port", "host: the control plane's port", "port");
    const QCommandLineOption mediaPort("media-port", "host: the media server's port", "port");
    parser.addOptions({role, databaseUrl, ca, user, controlPlanePort, mediaPort});
    parser.process(app);

    std::string tokenLine;
    std::getline(std::cin, tokenLine);
    const QString token = QString::fromStdString(tokenLine);

    QFile caFile(parser.value(ca));
    QList<QSslCertificate> trusted;
    if (caFile.open(QIODevice::ReadOnly)) trusted.append(QSslCertificate(caFile.readAll()));

    Peer peer;
    peer.http = std::make_unique<http::NetworkHttpClient>(peer.clock, trusted);
    peer.database = std::make_unique<realtimedb::RestRealtimeDatabase>(
        parser.value(databaseUrl), *peer.http, peer.clock,
        [token](std::stop_token, bool) -> QCoro::Task<QString> { co_return token; }, trusted);
    peer.store = std::make_unique<tunnel::DirectSignalStore>(*peer.database, peer.clock, parser.value(user).toStdString());
    if (parser.value(role) == QLatin1String("host")) {
        peer.ports.hostServicePorts = {static_cast<quint16>(parser.value(controlPlanePort).toUShort()),
                                       static_cast<quint16>(parser.value(mediaPort).toUShort()), 57881};
        peer.host();
    } else {
        peer.controller();
    }
    return QCoreApplication::exec();
}
