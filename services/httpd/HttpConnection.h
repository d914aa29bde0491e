#pragma once
#include "httpd/HttpLimits.h"
#include "httpd/HttpRequestParser.h"
#include "httpd/HttpResponse.h"
#include "httpd/TlsSession.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::httpd {

class HttpConnection;

// The open answer of a streaming response (such as server-sent events): written piece by piece
// until it or the connection ends; the connection closes after it. Copies refer to the same
// stream; once the connection is gone every call does nothing.
class HttpStream {
public:
    HttpStream() = default;
    bool isOpen() const;
    // Sends `bytes`; false when the stream has ended. A client that leaves more than the limit of
    // unsent answers untaken is not reading: the connection closes instead of buffering more.
    bool write(std::string_view bytes) const;
    // Ends the stream once what was written is out.
    void close() const;
    // Calls `closed` (with `context` alive) when the connection has closed, for whatever reason.
    void onClosed(QObject *context, std::function<void()> closed) const;
    // What was written and not yet handed to the system; 0 once the stream has ended.
    std::size_t unsent() const;
    // Calls `drained` (with `context` alive), on a later turn of the loop, each time what was
    // written has all been handed to the system: a large answer written piece by piece as the
    // client takes it holds one piece at a time.
    void onDrained(QObject *context, std::function<void()> drained) const;

private:
    friend class HttpResponder;
    explicit HttpStream(HttpConnection *connection) : m_connection(connection) {}
    QPointer<HttpConnection> m_connection;
};

// Answers one request, now or later. Copies refer to the same request; the first send counts,
// and a send after the connection has closed does nothing.
class HttpResponder {
public:
    void send(HttpResponse response) const;
    // Answers with `head` (status and headers; no length) and keeps the answer open for the
    // stream's writes. A closed stream when the request was answered already.
    HttpStream stream(const HttpResponse &head) const;

private:
    friend class HttpConnection;
    HttpResponder(HttpConnection *connection, std::uint64_t sequence) : m_connection(connection), m_sequence(sequence) {}
    QPointer<HttpConnection> m_connection;
    std::uint64_t m_sequence;
};

using HttpHandler = std::function<void(const HttpRequest &, HttpResponder)>;

// One client connection on an accepted, non-blocking socket, with TLS when a context is given.
// Requests are handled one at a time in arrival order; pipelined bytes wait in a buffer of at
// most one request, and the socket is not read while it is full. The limits bound every buffer
// and every wait (see HttpLimits). A peer that half-closes still gets the answers to what it
// sent. Main thread only; emits `closed` once its socket is closed and then deletes itself.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `descriptor`; `alreadyReceived` is what was read from it before.
    // `handler`, `limits` and `tls` (none: plain HTTP) must outlive the connection. `peerAddress`
    // is the peer's IP address as text.
    HttpConnection(int descriptor, bool fromLoopback, std::string peerAddress, const HttpHandler &handler,
                   const HttpLimits &limits, const TlsServerContext *tls, QObject *parent = nullptr,
                   std::string alreadyReceived = {});
    ~HttpConnection() override;

    // Waiting for a request (or for a TLS handshake) of which nothing has arrived, with nothing
    // to send: the connection that may be closed to admit another.
    bool isIdle() const;
    // Since when it has been idle, as far as it is.
    std::chrono::steady_clock::time_point idleSince() const { return m_idleSince; }
    // Closes the socket at once.
    void abort();
    const std::string &peerAddress() const { return m_peerAddress; }

signals:
    void closed();
    // An open stream's output has all been handed to the system.
    void drained();

private:
    friend class HttpResponder;
    friend class HttpStream;
    bool startStream(std::uint64_t sequence, const HttpResponse &head);
    bool streamWrite(std::string_view bytes);
    void onReadable();
    bool receive();
    bool decrypt();
    void append(const char *bytes, std::size_t size);
    void processBuffer();
    void pump();
    void respond(std::uint64_t sequence, const HttpResponse &response);
    void queue(const HttpResponse &response, bool keepAlive, bool headOnly = false);
    void flush();
    void closeAfterOutput();
    void startWaiting();
    void armDeadline(std::chrono::milliseconds after);
    void onDeadline();
    void updateNotifiers();
    std::size_t inputRoom() const;

    int m_fd;
    const bool m_fromLoopback;
    const std::string m_peerAddress;
    const HttpHandler &m_handler;
    const HttpLimits &m_limits;
    HttpRequestParser m_parser;
    std::unique_ptr<TlsSession> m_tls;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_deadline;  // the handshake, the next request, or the linger
    std::optional<std::chrono::steady_clock::time_point> m_deadlineAt;
    std::chrono::steady_clock::time_point m_timerDue;  // when m_deadline fires
    QTimer m_drain;     // answers waiting for the client
    std::string m_in;   // plaintext of requests not yet handled
    std::string m_out;  // bytes for the socket
    std::chrono::steady_clock::time_point m_idleSince;
    std::uint64_t m_sequence = 0;
    bool m_handshaking = false;
    bool m_received = false;  // something of the next request or the handshake has arrived
    bool m_busy = false;      // a request is with the handler
    bool m_keepAlive = true;
    bool m_head = false;       // the request with the handler is HEAD
    bool m_peerDone = false;   // the peer sent its last byte
    bool m_closing = false;    // close once the output is out
    bool m_lingering = false;  // our side is shut: reading and dropping until the peer closes
    bool m_finished = false;
    bool m_streaming = false;  // the answer with the handler is an open stream
};

}  // namespace tolvan::httpd
