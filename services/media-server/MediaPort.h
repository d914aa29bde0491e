#pragma once
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <list>

class QTcpSocket;

namespace tolvan::mediaserver {

// The media server's one port. Every connection is sorted by its first request head: a
// WebSocket upgrade of the room endpoint goes to the room handler, every other request (the
// readiness probe's GET /) to the HTTP handler. The head stays in the socket's buffer for the
// handler to read. A connection whose head does not come within a few seconds is closed, as is
// one of more than 16 KiB of head; while `maxWaiting` wait for their heads, a new connection
// closes the one that has waited longest, so that silent connections never keep others out.
// Main thread only.
class MediaPort : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kRoomPath = "/room";
    using Handler = std::function<void(QTcpSocket *)>;

    MediaPort(Handler rooms, Handler http, std::size_t maxWaiting = 64, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port) { return m_server.listen(address, port); }
    quint16 serverPort() const { return m_server.serverPort(); }
    QString errorString() const { return m_server.errorString(); }

    // Whether a complete request head asks for a WebSocket on the room endpoint.
    static bool isRoomUpgrade(const QByteArray &head);

private:
    void sort(QTcpSocket *socket);
    void forget(QTcpSocket *socket);

    Handler m_rooms;
    Handler m_http;
    std::size_t m_maxWaiting;
    std::list<QTcpSocket *> m_waiting;  // oldest first
    QTcpServer m_server;
};

}  // namespace tolvan::mediaserver
