#pragma once
#include "httpd/HttpConnection.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace tolvan::httpd {

// Accepts connections on one address and hands every request to one handler. Main thread only.
class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(HttpHandler handler, HttpLimits limits = {}, int idleTimeoutMs = 30'000,
                        QObject *parent = nullptr);

    // Port 0 takes a free port; serverPort() tells which. False with errorString() on failure.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 serverPort() const { return m_server.serverPort(); }
    // Serves a connection accepted elsewhere, whose first bytes may already wait in its buffer.
    void handleConnection(QTcpSocket *socket);
    QString errorString() const { return m_server.errorString(); }

private:
    HttpHandler m_handler;
    HttpLimits m_limits;
    int m_idleTimeoutMs;
    QTcpServer m_server;
};

}  // namespace tolvan::httpd
