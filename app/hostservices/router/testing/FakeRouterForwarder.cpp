/*
 * Relays traffic for each open mapping from an external port to an internal client. A mapping's
 * sockets live in one Relay, keyed by external port and protocol, and their signal handlers do the
 * work once open() has returned. TCP gives each accepted connection its own outgoing socket and
 * splices the two; UDP uses one socket pair and remembers who sent last. Destroying a Relay ends
 * its mapping, since the handlers go with its sockets.
 */
#include "hostservices/router/testing/FakeRouterForwarder.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace tolvan::hostservices::router {

// A TCP mapping fills only `tcp`, any other only the two UDP sockets. The UDP handlers keep a raw
// pointer to the Relay, which stays valid when its unique_ptr moves into the map.
struct FakeRouterForwarder::Relay {
    std::unique_ptr<QTcpServer> tcp;
    std::unique_ptr<QUdpSocket> outer;  // UDP: the external side
    std::unique_ptr<QUdpSocket> inner;  // UDP: toward the internal client
    QHostAddress lastSender;
    // 0 until a first external datagram arrives; answers are dropped while it is 0.
    quint16 lastSenderPort = 0;
};

namespace {

// Joins two TCP sockets: bytes go both ways, and either side closing closes the other.
// A socket tells `disconnected` from QAbstractSocket's destructor too (its server goes with the
// mapping), when it is no QTcpSocket any more: the handlers hold it as what it still is, and
// leave alone a side that is closed already.
void splice(QAbstractSocket *outside, QAbstractSocket *inside) {
    const QPointer<QAbstractSocket> a(outside), b(inside);
    QObject::connect(outside, &QIODevice::readyRead, inside, [a, b] {
        // Until the inside has connected, the bytes stay in the outside's read buffer.
        if (a && b && b->state() == QAbstractSocket::ConnectedState) b->write(a->readAll());
    });
    // Both legs without Nagle's delay, as the host's and the server's own sockets.
    outside->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(inside, &QAbstractSocket::connected, outside, [a, b] {
        if (b) b->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Sends on what the client wrote before this leg was up: readyRead does not come again for
        // bytes already announced.
        if (a && b) b->write(a->readAll());
    });
    QObject::connect(inside, &QIODevice::readyRead, outside, [a, b] {
        if (a && b) a->write(b->readAll());
    });
    auto closeBoth = [a, b] {
        for (const auto &side : {a, b}) {
            if (side && side->state() != QAbstractSocket::UnconnectedState) side->disconnectFromHost();
        }
    };
    QObject::connect(outside, &QAbstractSocket::disconnected, inside, closeBoth);
    QObject::connect(inside, &QAbstractSocket::disconnected, outside, closeBoth);
    // A refused connection emits an error but no `disconnected`, so the outside is closed from
    // here.
    QObject::connect(inside, &QAbstractSocket::errorOccurred, outside, closeBoth);
    // Deleted later, because the socket is still emitting the signal at this point.
    QObject::connect(outside, &QAbstractSocket::disconnected, outside, &QObject::deleteLater);
    QObject::connect(inside, &QAbstractSocket::disconnected, inside, &QObject::deleteLater);
}

}  // namespace

FakeRouterForwarder::FakeRouterForwarder(QHostAddress externalAddress, QObject *parent)
    : QObject(parent), m_external(std::move(externalAddress)) {}

FakeRouterForwarder::~FakeRouterForwarder() = default;

bool FakeRouterForwarder::open(quint16 externalPort, const QString &protocol, const QHostAddress &internalClient,
                               quint16 internalPort) {
    // Opening a mapping again replaces it: the old sockets must free the port before the new ones
    // bind. If that bind fails, the old mapping is gone too.
    close(externalPort, protocol);
    auto relay = std::make_unique<Relay>();
    // Any protocol but exactly "TCP" is relayed as UDP.
    if (protocol == QLatin1String("TCP")) {
        relay->tcp = std::make_unique<QTcpServer>();
        if (!relay->tcp->listen(m_external, externalPort)) return false;
        QTcpServer *server = relay->tcp.get();
        connect(server, &QTcpServer::newConnection, server, [server, internalClient, internalPort] {
            while (QTcpSocket *outside = server->nextPendingConnection()) {
                auto *inside = new QTcpSocket;
                // Spliced before connecting, so that no `connected` or error signal is missed.
                splice(outside, inside);
                inside->connectToHost(internalClient, internalPort);
            }
        });
    } else {
        relay->outer = std::make_unique<QUdpSocket>();
        relay->inner = std::make_unique<QUdpSocket>();
        // Port 0 lets the system choose. The client sees that port as the sender, so its answers
        // come back to `inner`.
        if (!relay->outer->bind(m_external, externalPort) || !relay->inner->bind(QHostAddress::LocalHost, 0)) {
            return false;
        }
        Relay *r = relay.get();
        connect(r->outer.get(), &QIODevice::readyRead, r->outer.get(), [r, internalClient, internalPort] {
            while (r->outer->hasPendingDatagrams()) {
                const QNetworkDatagram d = r->outer->receiveDatagram();
                r->lastSender = d.senderAddress();
                r->lastSenderPort = static_cast<quint16>(d.senderPort());
                r->inner->writeDatagram(d.data(), internalClient, internalPort);
            }
        });
        connect(r->inner.get(), &QIODevice::readyRead, r->inner.get(), [r] {
            while (r->inner->hasPendingDatagrams()) {
                const QNetworkDatagram d = r->inner->receiveDatagram();
                // Sent from `outer`, so the answer carries the mapping's external port.
                if (r->lastSenderPort != 0) r->outer->writeDatagram(d.data(), r->lastSender, r->lastSenderPort);
            }
        });
    }
    m_relays[{externalPort, protocol}] = std::move(relay);
    return true;
}

void FakeRouterForwarder::close(quint16 externalPort, const QString &protocol) {
    // Erasing a key that is not there does nothing.
    m_relays.erase({externalPort, protocol});
}

bool FakeRouterForwarder::isOpen(quint16 externalPort, const QString &protocol) const {
    return m_relays.contains({externalPort, protocol});
}

}  // namespace tolvan::hostservices::router
