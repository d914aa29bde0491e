#pragma once
#include "http/HttpRequest.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tolvan::async {
class Clock;
}

namespace tolvan::http {

class TestCertificateAuthority;

// One request as the server read it off the wire.
struct CapturedRequest {
    QByteArray method;
    QByteArray target;    // the request target as sent, for example "/prefix/tolvan-remote/hosts"
    HttpHeaders headers;  // in the order they came
    QByteArray body;
    QHostAddress localAddress;  // the listener it came to: 127.0.0.1 or ::1

    std::optional<QByteArray> header(const QByteArray &name) const { return lastHeader(headers, name); }
    bool hasHeader(const QByteArray &name) const { return header(name).has_value(); }
};

// What the server does with one request.
struct ScriptedResponse {
    enum class Action {
        Answer,  // send status, headers and body after `delay`
        Close,   // close the connection after `delay` without answering
        Hold,    // never answer; the connection stays open until the client closes it
    };
    Action action = Action::Answer;
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    std::chrono::milliseconds delay{0};  // on the server's clock

    static ScriptedResponse json(int status, QByteArray body);
    static ScriptedResponse text(int status, QByteArray contentType, QByteArray body);
    static ScriptedResponse close();
    static ScriptedResponse hold();
    ScriptedResponse after(std::chrono::milliseconds d) const;
};

// A scriptable HTTP/1.1 server for tests, on 127.0.0.1 and [::1] with one port, plain or TLS
// with a certificate of a TestCertificateAuthority. Requests are answered in the order they
// arrive: with the queued responses first, then by the handler (default: 404 with a JSON
// reason). Every request is captured before it is answered. Delays run on the given clock, so a
// ManualClock holds an answer until the test advances it. Main thread only.
class HttpTestServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const CapturedRequest &)>;

    // Plain HTTP.
    explicit HttpTestServer(async::Clock &clock);
    // HTTPS with the server certificate of `ca`.
    HttpTestServer(async::Clock &clock, const TestCertificateAuthority &ca);
    ~HttpTestServer() override;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" or, with `ipv6`, "http://[::1]:<port>" (https for TLS).
    QString baseUrl(bool ipv6 = false) const;

    void enqueue(ScriptedResponse response);
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const std::vector<CapturedRequest> &requests() const { return m_requests; }
    int openConnections() const { return static_cast<int>(m_connections.size()); }
    int closedConnections() const { return m_closed; }

signals:
    void requestReceived();
    void connectionClosed();

private:
    struct Connection;
    void listen(bool tls, const TestCertificateAuthority *ca);
    void accept(QTcpServer *listener);
    void readRequests(Connection &connection);
    void answer(const QPointer<QTcpSocket> &socket, const ScriptedResponse &response);
    ScriptedResponse nextResponse(const CapturedRequest &request);

    async::Clock &m_clock;
    bool m_tls = false;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<QTcpServer>> m_listeners;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::deque<ScriptedResponse> m_queue;
    Handler m_handler;
    std::vector<CapturedRequest> m_requests;
    std::vector<std::uint64_t> m_timers;
    int m_closed = 0;
};

}  // namespace tolvan::http
