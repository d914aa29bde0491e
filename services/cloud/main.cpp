// tolvan-cloud: the local stand-in for the cloud services, over HTTPS on loopback only.
#include "AccountService.h"
#include "CloudCertificates.h"
#include "IdentityService.h"
#include "RealtimeDatabaseService.h"

#include "CloudSettings.h"
#include "async/SystemClock.h"
#include "httpd/HttpRoutes.h"
#include "httpd/HttpServer.h"
#include "process/ShutdownSignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace {

using namespace tolvan;

// The cloud's limits: the connection history import is the largest body a client sends.
httpd::HttpLimits cloudLimits(std::chrono::milliseconds requestTimeout, std::chrono::milliseconds handshakeTimeout,
                              std::size_t connectionsPerAddress) {
    httpd::HttpLimits limits;
    limits.maxBodyBytes = 128 * 1024;
    limits.requestTimeout = requestTimeout;
    limits.handshakeTimeout = handshakeTimeout;
    limits.maxConnectionsPerAddress = connectionsPerAddress;
    return limits;
}

// A positive whole number, or none.
std::optional<unsigned> positive(const QString &text) {
    bool ok = false;
    const auto value = text.toUInt(&ok);
    if (!ok || value == 0) return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> milliseconds(const QString &text) {
    const auto value = positive(text);
    return value ? std::optional(std::chrono::milliseconds(*value)) : std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tolvan-cloud");

    QCommandLineParser parser;
    parser.setApplicationDescription("Local stand-in for the cloud services of Tolvan Remote.");
    parser.addHelpOption();
    const QCommandLineOption dataDir("data-dir", "Folder of the cloud's state, keys and outbox.", "dir",
                                     settings::kCloudDataDir);
    const QCommandLineOption port("port", "Port on 127.0.0.1; 0 picks a free one.", "port",
                                  QString::number(settings::kCloudPort));
    const QCommandLineOption issuer("issuer", "Issuer of ID tokens.", "iss", settings::kIdentityIssuer);
    const QCommandLineOption audience("audience", "Audience of ID tokens: the identity project id.", "aud",
                                      settings::kIdentityAudience);
    const QCommandLineOption requestTimeout("request-timeout-ms", "A client's time for one whole request.", "ms",
                                            QStringLiteral("30000"));
    const QCommandLineOption handshakeTimeout("handshake-timeout-ms", "A client's time for the TLS handshake.", "ms",
                                              QStringLiteral("10000"));
    const QCommandLineOption apiKey("api-key", "The API key that identity calls must carry.", "key",
                                    settings::kIdentityApiKey);
    const QCommandLineOption trustedProxy(
        "trusted-proxy", "A proxy in front of the cloud whose X-Forwarded-For names the client; repeatable.",
        "address");
    const QCommandLineOption serveOutbox("serve-outbox",
                                         "List the mail sent at GET /identity/outbox, to loopback peers only: for "
                                         "tests and local runs.");
    const QCommandLineOption faultSwitches("realtimedb-fault-switches",
                                           "Enables the realtime database's fault switches, for tests.");
    // What one client's address may hold or make, whatever its accounts. The defaults fit a small
    // deployment: a household's Macs behind one router.
    const cloud::RealtimeDatabaseService::Settings realtimeDefaults;
    const cloud::IdentitySettings identityDefaults;
    const QCommandLineOption connectionsPerAddress("max-connections-per-address",
                                                   "Open connections of one client's address.", "count",
                                                   QStringLiteral("128"));
    const QCommandLineOption streamsPerAddress("max-streams-per-address",
                                               "Open realtime database streams of one client's address.", "count",
                                               QString::number(realtimeDefaults.maxStreamsPerAddress));
    const QCommandLineOption accountsPerAddress("max-new-accounts-per-address",
                                                "New accounts one client's address may make an hour.", "count",
                                                QString::number(identityDefaults.newAccountsPerAddress.capacity));
    parser.addOptions({dataDir, port, issuer, audience, requestTimeout, handshakeTimeout, apiKey, trustedProxy,
                       serveOutbox, faultSwitches, connectionsPerAddress, streamsPerAddress, accountsPerAddress});
    parser.process(app);

    bool portOk = false;
    const auto portNumber = parser.value(port).toUShort(&portOk);
    if (!portOk) {
        std::fprintf(stderr, "tolvan-cloud: --port needs a number from 0 to 65535\n");
        return 2;
    }
    const auto requestMs = milliseconds(parser.value(requestTimeout));
    const auto handshakeMs = milliseconds(parser.value(handshakeTimeout));
    if (!requestMs || !handshakeMs) {
        std::fprintf(stderr, "tolvan-cloud: the time-outs need a positive number of milliseconds\n");
        return 2;
    }
    const auto connectionsBound = positive(parser.value(connectionsPerAddress));
    const auto streamsBound = positive(parser.value(streamsPerAddress));
    const auto accountsBound = positive(parser.value(accountsPerAddress));
    if (!connectionsBound || !streamsBound || !accountsBound) {
        std::fprintf(stderr, "tolvan-cloud: the bounds per address need a positive number\n");
        return 2;
    }
    try {
        const auto folder = parser.value(dataDir);
        async::SystemClock clock;
        cloud::IdentitySettings settings{parser.value(issuer), parser.value(audience), parser.value(apiKey)};
        for (const auto &text : parser.values(trustedProxy)) {
            const QHostAddress address(text);
            if (address.isNull()) {
                std::fprintf(stderr, "tolvan-cloud: --trusted-proxy needs an IP address\n");
                return 2;
            }
            settings.trustedProxies.push_back(address.toString().toStdString());
        }
        settings.serveOutbox = parser.isSet(serveOutbox);
        settings.newAccountsPerAddress = {*accountsBound, std::chrono::milliseconds(3'600'000 / *accountsBound)};
        cloud::IdentityService identity(folder, settings, clock);
        auto realtimeSettings = realtimeDefaults;
        realtimeSettings.issuer = parser.value(issuer);
        realtimeSettings.audience = parser.value(audience);
        realtimeSettings.faultSwitches = parser.isSet(faultSwitches);
        realtimeSettings.maxStreamsPerAddress = *streamsBound;
        realtimeSettings.trustedProxies = settings.trustedProxies;
        cloud::RealtimeDatabaseService realtime(folder, realtimeSettings, clock);
        httpd::HttpRoutes routes;
        httpd::HttpServer server(
            [&routes, &identity, &realtime](const httpd::HttpRequest &request, httpd::HttpResponder responder) {
                // The realtime database answers writes later under its fault switches, and streams.
                if (cloud::RealtimeDatabaseService::serves(request)) return realtime.handle(request, responder);
                // The identity half answers some requests later, once a password hash is done.
                if (cloud::IdentityService::serves(request))
                    return identity.handle(request, [responder](httpd::HttpResponse r) { responder.send(std::move(r)); });
                try {
                    responder.send(routes.answer(request));
                } catch (const std::exception &e) {
                    qWarning("tolvan-cloud: %s", e.what());
                    responder.send(httpd::HttpResponse::error(500, "The cloud could not complete this request."));
                }
            },
            cloudLimits(*requestMs, *handshakeMs, *connectionsBound), cloud::loadOrCreateServerTls(folder));
        server.setUnboundedAddresses(settings.trustedProxies);
        cloud::AccountService account(folder, settings);
        if (!server.listen(QHostAddress::LocalHost, portNumber)) {
            std::fprintf(stderr, "tolvan-cloud: cannot listen on 127.0.0.1:%u: %s\n", unsigned(portNumber),
                         qPrintable(server.errorString()));
            return 1;
        }
        const auto base = QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort());
        identity.addRoutes(routes, base);
        account.addRoutes(routes);

        // SIGTERM and SIGINT end the loop, so everything above is taken down in order.
        process::ShutdownSignals shutdown;
        QObject::connect(&shutdown, &process::ShutdownSignals::received, &app, [] { QCoreApplication::quit(); });
        // The one line on standard output: tests and scripts wait for it before they connect.
        std::printf("tolvan-cloud listening on %s\n", qPrintable(base));
        std::fflush(stdout);
        return QCoreApplication::exec();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tolvan-cloud: %s\n", e.what());
        return 1;
    }
}
