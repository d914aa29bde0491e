// tolvan-fake-router: a home router on loopback for tests and local runs. See
// docs/architecture.md, "The fake router".
#include "async/SystemClock.h"
#include "hostservices/router/testing/FakeRouter.h"
#include "hostservices/router/testing/FakeRouterRecord.h"
#include "process/ShutdownSignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>


#include <cstdio>
#include <optional>

using namespace tolvan;
using hostservices::router::FakeRouter;
using hostservices::router::FakeRouterRecord;

namespace {

// Takes decimal text from 0 to 65535 and leaves `port` alone on failure. The range is checked
// before the cast, which would otherwise turn 65536 into 0, the value that asks for a free port.
bool parsePort(const QString &text, quint16 &port) {
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535) return false;
    port = static_cast<quint16>(value);
    return true;
}

}  // namespace

// Returns 2 for a refused option value, 1 when the router cannot listen or the record cannot be
// opened, and otherwise what the event loop returns. Options are checked before the router is
// built, so a bad one binds no port.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A home router on loopback: SSDP, IGD control, PCP, NAT-PMP and "
                                                    "a forwarder from the external address."));
    parser.addHelpOption();
    const QCommandLineOption external(QStringLiteral("external"),
                                      QStringLiteral("The router's public side: loopback or a documentation range (default 127.0.0.2)."),
                                      QStringLiteral("address"), QStringLiteral("127.0.0.2"));
    const QCommandLineOption ssdpPort(QStringLiteral("ssdp-port"), QStringLiteral("SSDP port (default: a free one)."),
                                      QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption gatewayPort(QStringLiteral("gateway-port"),
                                         QStringLiteral("PCP and NAT-PMP port (default: a free one)."),
                                         QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption noUpnp(QStringLiteral("no-upnp"), QStringLiteral("Answer no SSDP search or SOAP call."));
    const QCommandLineOption noPcp(QStringLiteral("no-pcp"), QStringLiteral("Answer PCP as a NAT-PMP-only router."));
    const QCommandLineOption noNatPmp(QStringLiteral("no-natpmp"), QStringLiteral("Answer NAT-PMP as a PCP-only router."));
    const QCommandLineOption noForward(QStringLiteral("no-forward"),
                                       QStringLiteral("Keep the table only; do not listen on the external address."));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("Append every datagram and HTTP request received, as JSON lines."),
                                    QStringLiteral("file"));
    parser.addOptions({external, ssdpPort, gatewayPort, noUpnp, noPcp, noNatPmp, noForward, record});
    // Ends the process itself on --help or an unknown option.
    parser.process(app);

    FakeRouter::Options options;
    // Text that is no address gives a null QHostAddress, which the IPv4 check below refuses.
    options.externalAddress = QHostAddress(parser.value(external));
    // Loopback, or a documentation range (RFC 5737) that only a test's own network namespace carries.
    const auto &address = options.externalAddress;
    const bool testNetwork = address.isInSubnet(QHostAddress(QStringLiteral("192.0.2.0")), 24) ||
                             address.isInSubnet(QHostAddress(QStringLiteral("198.51.100.0")), 24) ||
                             address.isInSubnet(QHostAddress(QStringLiteral("203.0.113.0")), 24);
    // The protocol is tested as well because ::1 is loopback too.
    if (address.protocol() != QAbstractSocket::IPv4Protocol || !(address.isLoopback() || testNetwork)) {
        std::fprintf(stderr, "tolvan-fake-router: --external must be an IPv4 loopback or documentation-range address\n");
        return 2;
    }
    // The default "0" takes the same path as a port given by the user.
    if (!parsePort(parser.value(ssdpPort), options.ssdpPort) || !parsePort(parser.value(gatewayPort), options.gatewayPort)) {
        std::fprintf(stderr, "tolvan-fake-router: a port must be a number from 0 to 65535\n");
        return 2;
    }
    // The switches turn things off, so with none given all four are on.
    options.upnp = !parser.isSet(noUpnp);
    options.pcp = !parser.isSet(noPcp);
    options.natPMP = !parser.isSet(noNatPmp);
    options.forward = !parser.isSet(noForward);

    // Declared before the router that is given it, so it is destroyed after it.
    async::SystemClock clock;
    FakeRouter router(clock, options);
    if (!router.isListening()) {
        std::fprintf(stderr, "tolvan-fake-router: %s\n", router.errorString().toUtf8().constData());
        return 1;
    }

    // Stays empty without --record, and the two handlers below then do nothing.
    std::optional<FakeRouterRecord> recording;
    if (parser.isSet(record)) {
        recording.emplace(parser.value(record));
        if (!recording->isOpen()) {
            std::fprintf(stderr, "tolvan-fake-router: cannot open %s\n", parser.value(record).toUtf8().constData());
            return 1;
        }
    }
    // Each counts the entries already handed to the record, and so is the index of the next one.
    // With 3 handed over and 5 in the router's list, the loop passes on entries 3 and 4 and stops
    // at 5, so a signal that finds several new entries loses none and repeats none.
    std::size_t datagramsWritten = 0, requestsWritten = 0;
    QObject::connect(&router, &FakeRouter::datagramReceived, &router, [&] {
        if (!recording) return;
        for (; datagramsWritten < router.datagrams().size(); ++datagramsWritten)
            recording->datagram(router.datagrams()[datagramsWritten]);
    });
    // Requests have a list and a counter of their own, so their order against datagrams in the
    // file follows the order of the signals.
    QObject::connect(&router, &FakeRouter::httpRequestReceived, &router, [&] {
        if (!recording) return;
        for (; requestsWritten < router.httpRequests().size(); ++requestsWritten)
            recording->request(router.httpRequests()[requestsWritten]);
    });

    // Connected before the line below is printed, so whoever waits for that line can already stop
    // the process. Quitting makes exec() return, and main then destroys the record and the router
    // in the normal way.
    process::ShutdownSignals shutdown;
    QObject::connect(&shutdown, &process::ShutdownSignals::received, &app, [] { QCoreApplication::quit(); });
    // The ports come from the router, not from the options, where 0 only means that a free one was
    // wanted.
    std::printf("tolvan-fake-router: gateway 127.0.0.1 ssdp %u gateway-port %u http %u external %s\n",
                router.ssdpPort(), router.gatewayPort(), router.httpPort(),
                options.externalAddress.toString().toUtf8().constData());
    // Into a pipe stdout is buffered, and exec() does not return until the end: without the flush
    // a waiting reader would see nothing.
    std::fflush(stdout);
    return app.exec();
}
