/*
 * Answers STUN requests on one UDP socket, in the caller's thread. The constructor leaves m_socket
 * at -1 when a step fails, and the destructor closes the socket if there is one.
 * serveUntilReadable takes one datagram per round of poll and sends what StunBinding::answer
 * returns back to its sender.
 */
#include "StunResponder.h"

#include "core/StunBinding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace tolvan::e2e::router {

StunResponder::StunResponder(const std::string &address, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return;
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_socket < 0) return;
    if (::bind(m_socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

StunResponder::~StunResponder() {
    if (m_socket >= 0) ::close(m_socket);
}

void StunResponder::serveUntilReadable(int stopFd) {
    std::array<pollfd, 2> fds{pollfd{m_socket, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // Tested before the socket, so a stop wins over waiting requests. Any event counts, since
        // a closed pipe can report POLLHUP without POLLIN.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        std::array<char, 2048> buffer{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(m_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n <= 0 || from.sin_family != AF_INET) continue;
        const auto reply = protocol::StunBinding::answer(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                                         {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
        if (reply) {
            ::sendto(m_socket, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr *>(&from), length);
        }
    }
}

}  // namespace tolvan::e2e::router
