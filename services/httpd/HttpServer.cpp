#include "httpd/HttpServer.h"

#include <QTcpSocket>

namespace tolvan::httpd {

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits, int idleTimeoutMs, QObject *parent)
    : QObject(parent), m_handler(std::move(handler)), m_limits(limits), m_idleTimeoutMs(idleTimeoutMs) {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            new HttpConnection(socket, m_handler, m_limits, m_idleTimeoutMs, this);
        }
    });
}

void HttpServer::handleConnection(QTcpSocket *socket) {
    new HttpConnection(socket, m_handler, m_limits, m_idleTimeoutMs, this);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) {
    return m_server.listen(address, port);
}

}  // namespace tolvan::httpd
