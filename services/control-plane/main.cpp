// The host's control-plane service: the REST API of hosts and controllers over its SQLite
// database, on HOST:PORT. Started by the agent with no arguments and an exact environment.
#include "AccountAuthenticator.h"
#include "ControlPlaneService.h"
#include "CredentialHasher.h"
#include "Database.h"
#include "DatabaseError.h"
#include "IdentityKeySource.h"
#include "Router.h"
#include "ServiceConfig.h"

#include "httpd/HttpServer.h"
#include "process/ShutdownSignals.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>

using namespace tolvan;
using namespace tolvan::controlplane;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Declared outside the try block because the rest of main reads it.
    ServiceConfig config;
    try {
        config = ServiceConfig::fromEnvironment();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "control-plane: %s\n", e.what());
        return 1;
    }
    const QHostAddress address(QString::fromStdString(config.host));
    if (address.isNull()) {
        std::fprintf(stderr, "control-plane: HOST is not an IP address\n");
        return 1;
    }

    // A pointer lets the constructor run inside the try block while the database lives until main
    // returns.
    std::unique_ptr<Database> db;
    try {
        db = std::make_unique<Database>(config.databasePath);
    } catch (const DatabaseError &e) {
        std::fprintf(stderr, "control-plane: cannot open the database: %s\n", e.what());
        return 1;
    }

    // The objects from here to the server hold on to one another, so the order matters: locals are
    // destroyed in reverse, and the router must go before the service, keys, verifiers and clock
    // it uses.
    const SystemServiceClock clock;
    const CredentialHasher hasher(config.pairingHashKey);
    ControlPlaneService service(*db, hasher, clock,
                                {.mediaApiKey = config.mediaApiKey,
                                 .mediaApiSecret = config.mediaApiSecret,
                                 .hostRecoveryKey = config.hostRecoveryKey});
    IdentityKeySource keys(QUrl(QString::fromStdString(config.identityKeysUrl)),
                           QString::fromStdString(config.identityCaFile));
    const AccountTokenVerifier verifier(config.identityIssuer, config.identityAudience);
    AccountAuthenticator accounts(keys, verifier, clock);
    // Grants are checked against the issuer alone, while account tokens also need the audience.
    // Both use the same key source.
    const PairGrantVerifier grantVerifier(config.identityIssuer);
    Router router(service, accounts, Router::PairGrants{keys, grantVerifier, clock});

    httpd::HttpLimits limits;
    limits.requestTimeout = std::chrono::milliseconds(config.requestTimeoutMs);
    httpd::HttpServer server(
        [&router](const httpd::HttpRequest &request, httpd::HttpResponder responder) {
            router.handle(request, std::move(responder));
        },
        limits);
    // Requests are handled only once app.exec() runs the event loop, so the remaining setup
    // finishes first.
    if (!server.listen(address, config.port)) {
        std::fprintf(stderr, "control-plane: cannot listen on %s:%u: %s\n", config.host.c_str(), config.port,
                     server.errorString().toUtf8().constData());
        return 1;
    }
    // Started after listen() succeeds, so a process that cannot get its port exits without
    // starting the key source.
    keys.start();

    process::ShutdownSignals shutdown;
    // quit() makes app.exec() return 0, so a requested shutdown counts as success and main's
    // locals are destroyed normally.
    QObject::connect(&shutdown, &process::ShutdownSignals::received, &app, [] { QCoreApplication::quit(); });
    // Prints the server's actual port, which differs from config.port when that is 0.
    std::printf("control-plane: listening on %s:%u\n", config.host.c_str(), server.serverPort());
    // Output to a pipe is buffered in full, so without the flush a parent process could wait for
    // this line for as long as the service runs.
    std::fflush(stdout);
    return app.exec();
}
