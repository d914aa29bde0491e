#include "httpd/HttpConnection.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace tolvan::httpd {
namespace {
constexpr int kLingerMs = 2000;
}

void HttpResponder::send(HttpResponse response) const {
    if (m_connection) m_connection->respond(m_sequence, response);
}

HttpConnection::HttpConnection(QTcpSocket *socket, const HttpHandler &handler, HttpLimits limits, int idleTimeoutMs,
                               QObject *parent)
    : QObject(parent), m_socket(socket), m_handler(handler), m_parser(limits), m_limits(limits) {
    m_socket->setParent(this);
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (m_closing) {  // the peer did not finish sending within the linger time
            m_socket->abort();
            deleteLater();
            return;
        }
        if (m_busy) return;
        if (!m_buffer.empty()) {
            write(HttpResponse::error(408, "The request did not arrive in time."), false);
        }
        closeAfterWrite();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { m_socket->abort(); deleteLater(); });
    m_idle.start();
    // A socket handed over from another server may hold its request already.
    if (m_socket->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

void HttpConnection::onReadyRead() {
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    const QByteArray bytes = m_socket->readAll();
    m_buffer.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Pipelined requests wait while one is handled, but only up to the size of one request.
    if (m_buffer.size() > 2 * (m_limits.maxHeadBytes + m_limits.maxBodyBytes)) {
        m_socket->abort();
        deleteLater();
        return;
    }
    processBuffer();
}

void HttpConnection::processBuffer() {
    if (m_busy || m_closing || m_buffer.empty()) return;
    auto result = m_parser.parse(m_buffer);
    if (result.failure) {
        write(HttpResponse::error(result.failure->status, result.failure->reason), false);
        closeAfterWrite();
        return;
    }
    if (!result.request) return;
    m_buffer.erase(0, result.consumed);
    m_busy = true;
    m_keepAlive = result.request->keepAlive;
    m_head = result.request->method == "HEAD";
    m_idle.stop();
    const HttpResponder responder(this, ++m_sequence);
    m_handler(*result.request, responder);
}

void HttpConnection::respond(std::uint64_t sequence, const HttpResponse &response) {
    if (!m_busy || sequence != m_sequence || m_closing) return;
    m_busy = false;
    write(response, m_keepAlive, m_head);
    if (!m_keepAlive) {
        closeAfterWrite();
        return;
    }
    m_idle.start();
    // Queued, not nested: a handler that answers at once would otherwise recurse once per
    // pipelined request and exhaust the stack.
    QMetaObject::invokeMethod(this, &HttpConnection::processBuffer, Qt::QueuedConnection);
}

void HttpConnection::write(const HttpResponse &response, bool keepAlive, bool headOnly) {
    std::string bytes = response.serialize(keepAlive);
    // Content-Length still gives the size the content would have had.
    if (headOnly) bytes.resize(bytes.size() - response.body.size());
    m_socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void HttpConnection::closeAfterWrite() {
    // Half-close once the answer is out, then read and drop what the peer still sends: closing
    // with unread bytes would reset the connection and could destroy the answer in transit.
    m_closing = true;
    m_idle.stop();
    const auto halfClose = [this] {
        if (m_socket->bytesToWrite() > 0) return;
        ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
        m_idle.start(kLingerMs);
    };
    m_socket->flush();
    if (m_socket->bytesToWrite() == 0) {
        halfClose();
    } else {
        connect(m_socket, &QTcpSocket::bytesWritten, this, halfClose);
    }
}

}  // namespace tolvan::httpd
