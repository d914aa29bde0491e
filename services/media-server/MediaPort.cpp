#include "MediaPort.h"

#include <QTcpSocket>
#include <QTimer>

namespace tolvan::mediaserver {
namespace {

constexpr qint64 kMaxHeadBytes = 16 * 1024;
constexpr int kHeadTimeoutMs = 3'000;

}  // namespace

MediaPort::MediaPort(Handler rooms, Handler http, std::size_t maxWaiting, QObject *parent)
    : QObject(parent), m_rooms(std::move(rooms)), m_http(std::move(http)), m_maxWaiting(maxWaiting) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            if (m_waiting.size() >= m_maxWaiting) {
                QTcpSocket *oldest = m_waiting.front();
                forget(oldest);
                oldest->abort();
                oldest->deleteLater();
            }
            m_waiting.push_back(socket);
            // No more than a head is taken from the kernel before the connection is sorted.
            socket->setReadBufferSize(kMaxHeadBytes + 4);
            auto *deadline = new QTimer(socket);
            deadline->setSingleShot(true);
            connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
            deadline->start(kHeadTimeoutMs);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { sort(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                forget(socket);
                socket->deleteLater();
            });
        }
    });
}

void MediaPort::forget(QTcpSocket *socket) {
    m_waiting.remove(socket);
    socket->disconnect(this);
    qDeleteAll(socket->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly));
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
    forget(socket);
    socket->setReadBufferSize(0);
    if (end >= 0 && isRoomUpgrade(peeked.left(end + 2))) {
        m_rooms(socket);
    } else {
        m_http(socket);  // a head too large is refused there
    }
}

}  // namespace tolvan::mediaserver
