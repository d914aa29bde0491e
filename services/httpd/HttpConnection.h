#pragma once
#include "httpd/HttpRequestParser.h"
#include "httpd/HttpResponse.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

class QTcpSocket;

namespace tolvan::httpd {

class HttpConnection;

// Answers one request, now or later. Copies refer to the same request; the first send counts,
// and a send after the peer has gone does nothing.
class HttpResponder {
public:
    void send(HttpResponse response) const;

private:
    friend class HttpConnection;
    HttpResponder(HttpConnection *connection, std::uint64_t sequence) : m_connection(connection), m_sequence(sequence) {}
    QPointer<HttpConnection> m_connection;
    std::uint64_t m_sequence;
};

using HttpHandler = std::function<void(const HttpRequest &, HttpResponder)>;

// One client connection. Requests are handled one at a time in arrival order (pipelined bytes
// wait in the buffer); a connection that sends nothing complete for `idleTimeoutMs` is closed.
// Main thread only; deletes itself when the socket closes.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `socket`. `handler` must outlive the connection.
    HttpConnection(QTcpSocket *socket, const HttpHandler &handler, HttpLimits limits, int idleTimeoutMs,
                   QObject *parent = nullptr);

private:
    friend class HttpResponder;
    void onReadyRead();
    void processBuffer();
    void respond(std::uint64_t sequence, const HttpResponse &response);
    // The answer to a HEAD request goes without its content.
    void write(const HttpResponse &response, bool keepAlive, bool headOnly = false);
    void closeAfterWrite();

    QTcpSocket *m_socket;
    const HttpHandler &m_handler;
    HttpRequestParser m_parser;
    HttpLimits m_limits;
    std::string m_buffer;
    QTimer m_idle;
    std::uint64_t m_sequence = 0;
    bool m_busy = false;
    bool m_keepAlive = true;
    bool m_head = false;  // the request being handled is HEAD
    bool m_closing = false;
};

}  // namespace tolvan::httpd
