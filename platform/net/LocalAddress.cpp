/*
 * Lets the kernel choose the source address by connecting a short-lived socket; any failure after
 * it is opened still reaches the one close.
 */
#include "net/LocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvan::net {

std::optional<QHostAddress> localIPv4Toward(const QHostAddress &peer, quint16 port) {
    bool isIPv4 = false;
    const quint32 address = peer.toIPv4Address(&isIPv4);
    if (!isIPv4 || peer.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    std::optional<QHostAddress> local;
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &length) == 0 && mine.sin_family == AF_INET) {
        // Sockets hold network byte order, QHostAddress takes host order.
        local = QHostAddress(ntohl(mine.sin_addr.s_addr));
    }
    ::close(fd);
    return local;
}

}  // namespace tolvan::net
