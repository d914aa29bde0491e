#include "MediaPort.h"

#include <QTcpSocket>
#include <QTimer>

namespace tolvan::mediaserver {
namespace {

constexpr qint64 kMaxHeadBytes = 16 * 1024;
constexpr int kHeadTimeoutMs = 10'000;

}  // namespace

MediaPort::MediaPort(Handler rooms, Handler http, std::size_t maxWaiting, QObject *parent)
    : QObject(parent), m_rooms(std::move(rooms)), m_http(std::move(http)), m_maxWaiting(maxWaiting) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            if (m_waiting >= m_maxWaiting) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++m_waiting;
            auto *deadline = new QTimer(socket);
            deadline->setSingleShot(true);
            connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
            deadline->start(kHeadTimeoutMs);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { sort(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                --m_waiting;
                socket->disconnect(this);
                socket->deleteLater();
            });
        }
    });
}

bool MediaPort::isRoomUpgrade(const QByteArray &head) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> requestLine = head.left(lineEnd).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET") return false;
    const QByteArray target = requestLine[1];
    if (target != kRoomPath && !target.startsWith(QByteArray(kRoomPath) + '?')) return false;
    for (const QByteArray &line : head.mid(lineEnd + 2).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) continue;
        if (line.left(colon).trimmed().toLower() == "upgrade" && line.mid(colon + 1).trimmed().toLower() == "websocket") {
            return true;
        }
    }
    return false;
}

void MediaPort::sort(QTcpSocket *socket) {
    const QByteArray peeked = socket->peek(kMaxHeadBytes + 4);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    if (end < 0 && peeked.size() <= kMaxHeadBytes) return;  // wait for the rest of the head
    --m_waiting;
    socket->disconnect(this);
    qDeleteAll(socket->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly));
    if (end >= 0 && isRoomUpgrade(peeked.left(end + 2))) {
        m_rooms(socket);
    } else {
        m_http(socket);  // a head too large is refused there
    }
}

}  // namespace tolvan::mediaserver
