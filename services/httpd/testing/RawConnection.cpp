#include "httpd/testing/RawConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tolvan::httpd::testing {
namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX *clientContext() {
    static SSL_CTX *context = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return context;
}

int millisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port, Options options) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) throw std::runtime_error("no socket for a test connection");
    if (options.receiveBufferBytes > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!options.sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.sourceAddress.c_str(), &source.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            ::close(m_fd);
            throw std::runtime_error("cannot bind a test connection to its source address");
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(m_fd);
        throw std::runtime_error("cannot connect to the service");
    }
    if (!options.waitForConnect) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (!waitFor(POLLOUT, Clock::now() + std::chrono::seconds(10)) ||
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(m_fd);
        throw std::runtime_error("cannot connect to the service");
    }
    if (!options.tls) return;
    m_ssl = SSL_new(clientContext());
    SSL_set_fd(m_ssl, m_fd);
    SSL_set_connect_state(m_ssl);
    if (!options.handshake) return;
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1) break;
        const int error = SSL_get_error(m_ssl, result);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            !waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
            ERR_clear_error();
            SSL_free(m_ssl);
            ::close(m_fd);
            throw std::runtime_error("the TLS handshake with the service failed");
        }
    }
}

RawConnection::~RawConnection() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_fd >= 0) ::close(m_fd);
}

bool RawConnection::waitFor(short events, Clock::time_point until) const {
    for (;;) {
        pollfd p{m_fd, events, 0};
        const int n = ::poll(&p, 1, millisecondsUntil(until));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::size_t RawConnection::send(std::string_view bytes, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::size_t sent = 0;
    while (sent < bytes.size() && !m_closed) {
        long n;
        int wait = POLLOUT;
        if (m_ssl) {
            n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
            if (n <= 0) {
                const int error = SSL_get_error(m_ssl, static_cast<int>(n));
                ERR_clear_error();
                if (error == SSL_ERROR_WANT_READ) wait = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE) m_closed = true;
            }
        } else {
            n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) m_closed = true;
        }
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (m_closed || !waitFor(static_cast<short>(wait), until)) break;
    }
    return sent;
}

void RawConnection::shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

std::optional<std::string> RawConnection::receiveSome(std::size_t maxBytes, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string chunk(maxBytes, '\0');
    for (;;) {
        long n;
        if (m_ssl) {
            n = SSL_read(m_ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) {
                const int error = SSL_get_error(m_ssl, static_cast<int>(n));
                ERR_clear_error();
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    m_closed = true;
                    return std::nullopt;
                }
            }
        } else {
            n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_closed = true;
                return std::nullopt;
            }
        }
        if (n > 0) {
            chunk.resize(static_cast<std::size_t>(n));
            return chunk;
        }
        if (!waitFor(POLLIN, until)) return std::nullopt;
    }
}

std::string RawConnection::receiveUntilClosed(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string received;
    while (!m_closed && Clock::now() < until) {
        if (auto chunk = receiveSome(64 * 1024, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
            received += *chunk;
    }
    return received;
}

bool RawConnection::waitUntilClosed(std::chrono::milliseconds deadline) {
    receiveUntilClosed(deadline);
    return m_closed;
}

}  // namespace tolvan::httpd::testing
