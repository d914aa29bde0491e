/*
 * Runs a small HTTP/1.1 server inside the test's event loop and answers from a script. listen()
 * opens two listeners on one port, accept() wraps each socket in a Connection, and readRequests()
 * collects bytes until a request is complete, records it and asks nextResponse() what to do.
 * answer() then writes or closes, at once or from a timer on the given clock. Sockets can vanish
 * between these steps, so they are held through QPointer and checked before use.
 */
#include "http/testing/HttpTestServer.h"

#include "async/Clock.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace tolvan::http {

// Per-socket state. The buffer keeps bytes of a request that is still incomplete between two
// readyRead signals.
struct HttpTestServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
};

ScriptedResponse ScriptedResponse::json(int status, QByteArray body) {
    return text(status, "application/json", std::move(body));
}

ScriptedResponse ScriptedResponse::text(int status, QByteArray contentType, QByteArray body) {
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(contentType)}};
    r.body = std::move(body);
    return r;
}

ScriptedResponse ScriptedResponse::close() {
    ScriptedResponse r;
    r.action = Action::Close;
    return r;
}

ScriptedResponse ScriptedResponse::hold() {
    ScriptedResponse r;
    r.action = Action::Hold;
    return r;
}

// Works on a copy, so one scripted response can be reused with different delays.
ScriptedResponse ScriptedResponse::after(std::chrono::milliseconds d) const {
    ScriptedResponse r = *this;
    r.delay = d;
    return r;
}

HttpTestServer::HttpTestServer(async::Clock &clock) : m_clock(clock) {
    listen(false, nullptr);
}

HttpTestServer::HttpTestServer(async::Clock &clock, const TestCertificateAuthority &ca) : m_clock(clock) {
    listen(true, &ca);
}

HttpTestServer::~HttpTestServer() {
    // The timer callbacks capture `this`, so they must not fire after destruction. Ids stay in the
    // list after their timers fire, so cancelTimer() is given those too.
    for (const auto id : m_timers) m_clock.cancelTimer(id);
    for (const auto &c : m_connections) {
        if (c->socket) {
            // abort() emits disconnected; without this line its handler would run on a server that
            // is being destroyed.
            c->socket->disconnect(this);
            c->socket->abort();
            c->socket->deleteLater();
        }
    }
}

void HttpTestServer::listen(bool tls, const TestCertificateAuthority *ca) {
    m_tls = tls;
    // One port for both addresses: take a free one on 127.0.0.1 and try it on ::1.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Drops the listener of a failed attempt, which frees its port before the next try.
        m_listeners.clear();
        for (const auto &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            std::unique_ptr<QTcpServer> listener;
            if (tls) {
                auto server = std::make_unique<QSslServer>();
                QSslConfiguration config = QSslConfiguration::defaultConfiguration();
                config.setLocalCertificate(ca->serverCertificate());
                config.setPrivateKey(ca->serverKey());
                // The server asks the client for no certificate.
                config.setPeerVerifyMode(QSslSocket::VerifyNone);
                server->setSslConfiguration(config);
                listener = std::move(server);
            } else {
                listener = std::make_unique<QTcpServer>();
            }
            // The first listener passes 0 and gets a free port from the system, say 40001; the
            // second must then get 40001 on ::1. If that is taken, the break leaves one listener
            // and the outer loop starts again.
            if (!listener->listen(address, m_listeners.empty() ? 0 : m_port)) break;
            m_port = listener->serverPort();
            QTcpServer *raw = listener.get();
            // With TLS this signal comes once the handshake is done, whereas newConnection would
            // come before it.
            connect(raw, &QTcpServer::pendingConnectionAvailable, this, [this, raw] { accept(raw); });
            m_listeners.push_back(std::move(listener));
        }
        if (m_listeners.size() == 2) return;
    }
    throw std::runtime_error("test server: cannot listen on 127.0.0.1 and ::1 with one port");
}

QString HttpTestServer::baseUrl(bool ipv6) const {
    return QString("%1://%2:%3").arg(m_tls ? "https" : "http", ipv6 ? "[::1]" : "127.0.0.1").arg(m_port);
}

void HttpTestServer::enqueue(ScriptedResponse response) {
    m_queue.push_back(std::move(response));
}

void HttpTestServer::accept(QTcpServer *listener) {
    while (QTcpSocket *socket = listener->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection *raw = connection.get();
        // The vector holds pointers, so `raw` stays valid for the lambdas when the vector grows.
        m_connections.push_back(std::move(connection));
        connect(socket, &QIODevice::readyRead, this, [this, raw] { readRequests(*raw); });
        // The closed count rises at once but the entry goes on a later turn, so for a moment the
        // connection counts as both closed and open.
        connect(socket, &QAbstractSocket::disconnected, this, [this, raw] {
            ++m_closed;
            if (raw->socket) raw->socket->deleteLater();
            // Not now: this may run inside readRequests() of the same connection.
            QMetaObject::invokeMethod(
                this, [this, raw] { std::erase_if(m_connections, [raw](const auto &c) { return c.get() == raw; }); },
                Qt::QueuedConnection);
            emit connectionClosed();
        });
        // Bytes may have arrived before readyRead was connected, and no further signal need come
        // for them.
        readRequests(*raw);
    }
}

// Reads every complete request in the buffer; bodies are delimited by Content-Length.
void HttpTestServer::readRequests(Connection &connection) {
    for (;;) {
        // Checked on every pass, because answering the previous request may have closed the
        // connection.
        if (!connection.socket || connection.socket->state() != QAbstractSocket::ConnectedState) return;
        connection.buffer += connection.socket->readAll();
        const auto headEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        // Splitting at '\n' leaves a '\r' at the line ends, which trimmed() removes.
        const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        CapturedRequest request;
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.localAddress = connection.socket->localAddress();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const auto colon = lines[i].indexOf(':');
            if (colon < 0) continue;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.emplace_back(name, value);
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        }
        // The 4 is the blank-line separator: a head of 40 bytes with Content-Length 5 needs 49
        // bytes. With fewer, the buffer stays untouched and the head is parsed again when more
        // arrives.
        const qsizetype total = headEnd + 4 + length;
        if (connection.buffer.size() < total) return;
        request.body = connection.buffer.mid(headEnd + 4, length);
        connection.buffer.remove(0, total);
        // Recorded before the handler runs and the signal is emitted, so both already find the
        // request in requests().
        m_requests.push_back(request);
        const ScriptedResponse response = nextResponse(request);
        emit requestReceived();
        // The request has left the buffer, so a later one on the same connection is still read.
        if (response.action == ScriptedResponse::Action::Hold) continue;
        // The timer captures this QPointer rather than the Connection, which may be erased before
        // the delay ends; answer() then finds null and does nothing.
        const QPointer<QTcpSocket> socket = connection.socket;
        if (response.delay.count() == 0) {
            answer(socket, response);
        } else {
            m_timers.push_back(
                m_clock.startTimer(response.delay, [this, socket, response] { answer(socket, response); }));
        }
    }
}

ScriptedResponse HttpTestServer::nextResponse(const CapturedRequest &request) {
    // A queued response is used up by one request; the handler serves as many as come.
    if (!m_queue.empty()) {
        ScriptedResponse r = std::move(m_queue.front());
        m_queue.pop_front();
        return r;
    }
    if (m_handler) return m_handler(request);
    return ScriptedResponse::json(404, R"({"reason":"Not found."})");
}

void HttpTestServer::answer(const QPointer<QTcpSocket> &socket, const ScriptedResponse &response) {
    if (!socket) return;
    if (response.action == ScriptedResponse::Action::Close) {
        // Closes after pending writes have gone out, unlike abort().
        socket->disconnectFromHost();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    // A Content-Length given in the script is sent as it is, even if it differs from the body's
    // size.
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    if (!hasLength) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "\r\n" + response.body;
    socket->write(out);
}

}  // namespace tolvan::http
