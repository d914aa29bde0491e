#pragma once
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <utility>

class QTcpServer;
class QUdpSocket;

namespace tolvan::hostservices::router {

// The forwarding half of the fake router: for each mapping it listens on the external address
// and port and relays to the internal client and port, TCP connection by connection and UDP
// datagram by datagram (answers go back to the last external sender). Main thread only.
class FakeRouterForwarder : public QObject {
    Q_OBJECT
public:
    explicit FakeRouterForwarder(QHostAddress externalAddress, QObject *parent = nullptr);
    ~FakeRouterForwarder() override;

    // False when the external port cannot be bound.
    bool open(quint16 externalPort, const QString &protocol, const QHostAddress &internalClient, quint16 internalPort);
    void close(quint16 externalPort, const QString &protocol);
    bool isOpen(quint16 externalPort, const QString &protocol) const;

private:
    struct Relay;
    QHostAddress m_external;
    std::map<std::pair<quint16, QString>, std::unique_ptr<Relay>> m_relays;
};

}  // namespace tolvan::hostservices::router
