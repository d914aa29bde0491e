#include "httpd/HttpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvan::httpd {
namespace {

// Ciphertext is taken from the socket only while less than this waits to be decrypted.
constexpr std::size_t kMaxPendingCiphertext = 32 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

void HttpResponder::send(HttpResponse response) const {
    if (m_connection) m_connection->respond(m_sequence, response);
}

HttpStream HttpResponder::stream(const HttpResponse &head) const {
    if (!m_connection || !m_connection->startStream(m_sequence, head)) return {};
    return HttpStream(m_connection.data());
}

bool HttpStream::isOpen() const { return m_connection && m_connection->m_streaming && !m_connection->m_finished; }

bool HttpStream::write(std::string_view bytes) const { return m_connection && m_connection->streamWrite(bytes); }

void HttpStream::close() const {
    if (!isOpen()) return;
    m_connection->m_streaming = false;
    m_connection->closeAfterOutput();
}

std::size_t HttpStream::unsent() const { return isOpen() ? m_connection->m_out.size() : 0; }

void HttpStream::onDrained(QObject *context, std::function<void()> drained) const {
    if (m_connection) {
        QObject::connect(m_connection.data(), &HttpConnection::drained, context, std::move(drained), Qt::QueuedConnection);
    }
}

void HttpStream::onClosed(QObject *context, std::function<void()> closed) const {
    if (!m_connection) {
        QMetaObject::invokeMethod(context, std::move(closed), Qt::QueuedConnection);
        return;
    }
    QObject::connect(m_connection.data(), &HttpConnection::closed, context, std::move(closed));
}

HttpConnection::HttpConnection(int descriptor, bool fromLoopback, std::string peerAddress,
                               const HttpHandler &handler, const HttpLimits &limits, const TlsServerContext *tls,
                               QObject *parent, std::string alreadyReceived)
    : QObject(parent),
      m_fd(descriptor),
      m_fromLoopback(fromLoopback),
      m_peerAddress(std::move(peerAddress)),
      m_handler(handler),
      m_limits(limits),
      m_parser(limits),
      m_readable(descriptor, QSocketNotifier::Read),
      m_writable(descriptor, QSocketNotifier::Write) {
    m_writable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, &HttpConnection::onReadable);
    connect(&m_writable, &QSocketNotifier::activated, this, &HttpConnection::flush);
    m_deadline.setSingleShot(true);
    m_drain.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!m_deadlineAt) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < *m_deadlineAt) {  // moved on since the timer was started
            m_timerDue = *m_deadlineAt;
            m_deadline.start(std::chrono::ceil<std::chrono::milliseconds>(*m_deadlineAt - now));
            return;
        }
        m_deadlineAt.reset();
        onDeadline();
    });
    // Answers that the client does not take in time: it is not reading.
    connect(&m_drain, &QTimer::timeout, this, &HttpConnection::abort);
    m_idleSince = std::chrono::steady_clock::now();
    if (tls) {
        m_tls = std::make_unique<TlsSession>(*tls);
        m_handshaking = true;
        armDeadline(m_limits.handshakeTimeout);
        m_tls->receive(alreadyReceived);
    } else {
        append(alreadyReceived.data(), alreadyReceived.size());
        startWaiting();
    }
    if (!alreadyReceived.empty()) {
        m_received = true;
        QMetaObject::invokeMethod(this, &HttpConnection::pump, Qt::QueuedConnection);
    }
}

HttpConnection::~HttpConnection() {
    if (m_finished) return;
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    ::close(m_fd);
}

bool HttpConnection::isIdle() const {
    if (m_finished || m_busy || m_closing || m_peerDone || m_received || !m_out.empty()) return false;
    int waiting = 0;  // bytes that have arrived but were not read yet
    return ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

void HttpConnection::abort() {
    if (m_finished) return;
    m_finished = true;
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    m_deadline.stop();
    m_deadlineAt.reset();
    m_drain.stop();
    ::close(m_fd);
    std::string().swap(m_in);
    std::string().swap(m_out);
    emit closed();
    deleteLater();
}

std::size_t HttpConnection::inputRoom() const {
    if (m_tls) {
        const auto pending = m_tls->pendingInput();
        return pending < kMaxPendingCiphertext ? kMaxPendingCiphertext - pending : 0;
    }
    const std::size_t capacity = m_limits.maxHeadBytes + m_limits.maxBodyBytes;
    return m_in.size() < capacity ? capacity - m_in.size() : 0;
}

void HttpConnection::startWaiting() {
    m_received = !m_in.empty();
    if (!m_received) m_idleSince = std::chrono::steady_clock::now();
    armDeadline(m_limits.requestTimeout);
}

// Starting a timer for every request would cost more than the request, so the timer runs on
// and looks at the deadline when it fires.
void HttpConnection::armDeadline(std::chrono::milliseconds after) {
    m_deadlineAt = std::chrono::steady_clock::now() + after;
    if (!m_deadline.isActive() || *m_deadlineAt < m_timerDue) {
        m_timerDue = *m_deadlineAt;
        m_deadline.start(after);
    }
}

void HttpConnection::onReadable() {
    if (!receive()) return;
    if (m_lingering) return;
    if (m_tls && !decrypt()) return;
    if (m_streaming && m_peerDone) return abort();  // nobody left to read the stream
    processBuffer();
    updateNotifiers();
}

// One read from the socket; false when the connection has ended.
bool HttpConnection::receive() {
    char chunk[kReadChunk];
    const std::size_t room = m_lingering ? sizeof chunk : std::min(inputRoom(), sizeof chunk);
    if (room == 0) {
        updateNotifiers();
        return true;
    }
    const auto n = ::recv(m_fd, chunk, room, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        abort();
        return false;
    }
    if (n == 0) {
        m_peerDone = true;
        if (m_lingering || m_handshaking) {
            abort();
            return false;
        }
        return true;
    }
    if (m_lingering) return true;  // dropped
    m_received = true;
    if (m_tls) {
        m_tls->receive(std::string_view(chunk, static_cast<std::size_t>(n)));
    } else {
        append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Grows the input buffer at most to the size of one request.
void HttpConnection::append(const char *bytes, std::size_t size) {
    const std::size_t needed = m_in.size() + size;
    if (needed > m_in.capacity()) {
        const std::size_t capacity = m_limits.maxHeadBytes + m_limits.maxBodyBytes;
        m_in.reserve(std::max(needed, std::min(capacity, 2 * m_in.capacity())));
    }
    m_in.append(bytes, size);
}

// Runs the handshake and decrypts what fits; false when the connection has ended.
bool HttpConnection::decrypt() {
    if (m_handshaking) {
        const auto status = m_tls->handshake();
        m_tls->takeOutput(m_out);
        if (status != TlsSession::Status::Ok) {
            abort();
            return false;
        }
        if (!m_tls->handshakeDone()) {
            flush();
            return !m_finished;
        }
        m_handshaking = false;
        startWaiting();
    }
    const std::size_t capacity = m_limits.maxHeadBytes + m_limits.maxBodyBytes;
    std::string plain;
    const auto status = m_in.size() < capacity ? m_tls->read(plain, capacity - m_in.size()) : TlsSession::Status::Ok;
    append(plain.data(), plain.size());
    m_tls->takeOutput(m_out);
    if (status == TlsSession::Status::Failed) {
        abort();
        return false;
    }
    if (status == TlsSession::Status::Closed) m_peerDone = true;
    if (!m_in.empty()) m_received = true;
    if (!m_out.empty()) flush();
    return !m_finished;
}

void HttpConnection::processBuffer() {
    if (m_finished || m_busy || m_closing || m_handshaking) return;
    if (m_in.empty()) {
        // Nothing more can come: what was asked has been answered.
        if (m_peerDone) closeAfterOutput();
        return;
    }
    auto result = m_parser.parse(m_in);
    if (result.failure) {
        queue(HttpResponse::error(result.failure->status, result.failure->reason), false);
        closeAfterOutput();
        return;
    }
    if (!result.request) {
        if (m_peerDone) abort();  // the rest of the request will never come
        return;
    }
    m_in.erase(0, result.consumed);
    if (m_in.empty() && m_in.capacity() > kReadChunk) std::string().swap(m_in);
    m_busy = true;
    m_deadlineAt.reset();
    m_keepAlive = result.request->keepAlive;
    m_head = result.request->method == "HEAD";
    result.request->fromLoopback = m_fromLoopback;
    result.request->peerAddress = m_peerAddress;
    const HttpResponder responder(this, ++m_sequence);
    m_handler(*result.request, responder);
}

void HttpConnection::respond(std::uint64_t sequence, const HttpResponse &response) {
    if (m_finished || !m_busy || m_streaming || sequence != m_sequence) return;
    m_busy = false;
    // Answers pile up only for a client that sends requests without reading the answers.
    if (m_out.size() > m_limits.maxOutputBytes) return abort();
    const bool keepAlive = m_keepAlive && !(m_peerDone && m_in.empty());
    queue(response, keepAlive, m_head);
    if (m_finished) return;
    if (!keepAlive) return closeAfterOutput();
    startWaiting();
    // Queued, not nested: a handler that answers at once would otherwise recurse once per
    // pipelined request and exhaust the stack.
    QMetaObject::invokeMethod(this, &HttpConnection::pump, Qt::QueuedConnection);
}

bool HttpConnection::startStream(std::uint64_t sequence, const HttpResponse &head) {
    if (m_finished || !m_busy || m_streaming || sequence != m_sequence) return false;
    if (m_out.size() > m_limits.maxOutputBytes) {
        abort();
        return false;
    }
    // The connection stays busy with this request: nothing after it is read as a request.
    m_streaming = true;
    m_keepAlive = false;
    std::string bytes = "HTTP/1.1 " + std::to_string(head.status) + " " + reasonPhrase(head.status) + "\r\n";
    for (const auto &[name, value] : head.headers) bytes += name + ": " + value + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    return streamWrite(bytes);
}

bool HttpConnection::streamWrite(std::string_view bytes) {
    if (m_finished || !m_streaming) return false;
    if (m_out.size() > m_limits.maxOutputBytes) {
        abort();
        return false;
    }
    if (m_tls) {
        m_tls->write(bytes, m_out);
    } else {
        m_out.append(bytes);
    }
    flush();
    return !m_finished;
}

// Takes up what waits in the buffers after a request has been answered.
void HttpConnection::pump() {
    if (m_finished) return;
    if (m_tls && !decrypt()) return;
    processBuffer();
    updateNotifiers();
}

void HttpConnection::queue(const HttpResponse &response, bool keepAlive, bool headOnly) {
    std::string bytes = response.serialize(keepAlive);
    // Content-Length still gives the size the content would have had.
    if (headOnly) bytes.resize(bytes.size() - response.body.size());
    if (m_tls) {
        m_tls->write(bytes, m_out);
    } else {
        m_out += bytes;
    }
    flush();
}

void HttpConnection::flush() {
    if (m_finished) return;
    std::size_t sent = 0;
    while (sent < m_out.size()) {
        const auto n = ::send(m_fd, m_out.data() + sent, m_out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return abort();
        }
        sent += static_cast<std::size_t>(n);
    }
    m_out.erase(0, sent);
    if (!m_out.empty()) {
        if (!m_drain.isActive()) m_drain.start(m_limits.requestTimeout);
    } else {
        m_drain.stop();
        if (m_out.capacity() > kReadChunk) std::string().swap(m_out);
        if (m_streaming && sent > 0) emit drained();
        if (m_closing && !m_lingering) {
            // Half-close once the answer is out, then read and drop what the peer still sends:
            // closing with unread bytes would reset the connection and could destroy the answer
            // in transit.
            ::shutdown(m_fd, SHUT_WR);
            if (m_peerDone) return abort();
            m_lingering = true;
            armDeadline(m_limits.lingerTimeout);
        }
    }
    updateNotifiers();
}

void HttpConnection::closeAfterOutput() {
    if (m_finished || m_closing) return;
    m_closing = true;
    m_deadlineAt.reset();
    if (m_tls) {
        m_tls->close();
        m_tls->takeOutput(m_out);
    }
    flush();
}

void HttpConnection::onDeadline() {
    if (m_lingering || m_handshaking || m_busy || m_closing) return abort();
    if (!m_received && m_in.empty()) return abort();  // an idle connection simply ends
    queue(HttpResponse::error(408, "The request did not arrive in time."), false);
    closeAfterOutput();
}

void HttpConnection::updateNotifiers() {
    if (m_finished) return;
    const bool wantRead = m_lingering || (!m_peerDone && inputRoom() > 0);
    if (m_readable.isEnabled() != wantRead) m_readable.setEnabled(wantRead);
    const bool wantWrite = !m_out.empty();
    if (m_writable.isEnabled() != wantWrite) m_writable.setEnabled(wantWrite);
}

}  // namespace tolvan::httpd
