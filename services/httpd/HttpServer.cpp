#include "httpd/HttpServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpSocket>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvan::httpd {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 511;
constexpr int kAcceptsPerTurn = 64;  // then the loop serves the others before accepting more
constexpr auto kDescriptorRetry = 1s;
constexpr auto kTrimDelay = 1s;

bool isLoopback(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The peer's IP address as text; an IPv4 address mapped into IPv6 in its IPv4 form.
std::string addressText(const sockaddr_storage &peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits, std::shared_ptr<const TlsServerContext> tls,
                       QObject *parent)
    : QObject(parent), m_handler(std::move(handler)), m_limits(limits), m_tls(std::move(tls)) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &HttpServer::resumeAccepting);
    // The buffers of closed connections are scattered over the heap, where the allocator keeps
    // them; a while after connections close their memory goes back to the system.
    m_trim.setSingleShot(true);
    connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
}

HttpServer::~HttpServer() {
    const auto open = std::move(m_connections);
    for (auto *connection : open) {
        disconnect(connection, nullptr, this, nullptr);
        delete connection;
    }
    m_acceptable.reset();
    if (m_fd >= 0) ::close(m_fd);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof v4;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, &bytes, sizeof bytes);
        length = sizeof v6;
    } else {
        m_error = QStringLiteral("not an IP address");
        return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, kBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    m_port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(storage).sin_port
                                                : reinterpret_cast<sockaddr_in6 &>(storage).sin6_port);
    m_fd = fd;
    m_acceptable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_acceptable.get(), &QSocketNotifier::activated, this, &HttpServer::acceptPending);
    return true;
}

void HttpServer::acceptPending() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        // A server that bounds each address shares its connections among them: the one at the
        // limit is accepted to learn where it comes from (admitFrom).
        if (m_connections.size() >= m_limits.maxConnections && m_limits.maxConnectionsPerAddress == 0) {
            if (!connectionWaits()) return;
            if (!closeLongestIdle()) return pauseAccepting(false);
        }
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
                return;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors: make room, or wait until there is some.
                if (closeLongestIdle()) continue;
                return pauseAccepting(true);
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;  // that connection failed, not the listener
            default:
                return pauseAccepting(true);
            }
        }
        serve(fd, {});
    }
}

void HttpServer::handleConnection(QTcpSocket *socket) {
    std::string received = socket->readAll().toStdString();
    const int fd = ::fcntl(static_cast<int>(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    socket->abort();  // closes its own descriptor; the connection lives on in ours
    socket->deleteLater();
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (m_connections.size() >= m_limits.maxConnections && m_limits.maxConnectionsPerAddress == 0 &&
        !closeLongestIdle()) {
        ::close(fd);
        return;
    }
    serve(fd, std::move(received));
}

void HttpServer::serve(int descriptor, std::string alreadyReceived) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &length) == 0;
    const bool fromLoopback = known && isLoopback(peer);
    const auto address = known ? addressText(peer) : std::string();
    if (!admitFrom(address)) {
        ::close(descriptor);
        return;
    }
    const int one = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto *connection = new HttpConnection(descriptor, fromLoopback, address, m_handler, m_limits, m_tls.get(), this,
                                          std::move(alreadyReceived));
    m_connections.insert(connection);
    ++m_addressConnections[address];
    connect(connection, &HttpConnection::closed, this, [this, connection] { onClosed(connection); });
}

bool HttpServer::connectionWaits() const {
    pollfd listener{m_fd, POLLIN, 0};
    return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN);
}

bool HttpServer::isUnbounded(const std::string &address) const {
    return std::find(m_unbounded.begin(), m_unbounded.end(), address) != m_unbounded.end();
}

std::size_t HttpServer::connectionsOf(const std::string &address) const {
    const auto found = m_addressConnections.find(address);
    return found == m_addressConnections.end() ? 0 : found->second;
}

bool HttpServer::admitFrom(const std::string &address) {
    if (m_limits.maxConnectionsPerAddress == 0) return true;
    const bool bounded = !isUnbounded(address);
    if (bounded && connectionsOf(address) >= m_limits.maxConnectionsPerAddress && !closeLongestIdle(&address)) return false;
    if (m_connections.size() < m_limits.maxConnections) return true;
    // At the limit, an address that holds fewer connections than another takes one of that
    // address's: the first to come keeps no place from the others. One that holds as many as
    // any makes room among its own.
    const std::string *most = nullptr;
    for (const auto &[holder, count] : m_addressConnections) {
        if (!isUnbounded(holder) && (!most || count > connectionsOf(*most))) most = &holder;
    }
    if (most && *most != address && connectionsOf(*most) > connectionsOf(address)) {
        const std::string victim = *most;
        return closeLongest(&victim, true) || closeLongest(&victim, false);
    }
    return closeLongestIdle(bounded ? &address : nullptr);
}

bool HttpServer::closeLongestIdle(const std::string *address) { return closeLongest(address, true); }

bool HttpServer::closeLongest(const std::string *address, bool idleOnly) {
    HttpConnection *longest = nullptr;
    for (auto *connection : m_connections) {
        if (address && connection->peerAddress() != *address) continue;
        if (idleOnly && !connection->isIdle()) continue;
        if (!longest || connection->idleSince() < longest->idleSince()) longest = connection;
    }
    if (!longest) return false;
    longest->abort();  // reports through onClosed
    return true;
}

void HttpServer::pauseAccepting(bool retryLater) {
    m_acceptable->setEnabled(false);
    if (retryLater && !m_retry.isActive()) m_retry.start(kDescriptorRetry);
}

void HttpServer::resumeAccepting() {
    m_retry.stop();
    if (m_acceptable && !m_acceptable->isEnabled()) m_acceptable->setEnabled(true);
}

void HttpServer::onClosed(HttpConnection *connection) {
    m_connections.erase(connection);
    if (const auto found = m_addressConnections.find(connection->peerAddress()); found != m_addressConnections.end()) {
        if (--found->second == 0) m_addressConnections.erase(found);
    }
    resumeAccepting();
    if (!m_trim.isActive()) m_trim.start(kTrimDelay);
}

}  // namespace tolvan::httpd
