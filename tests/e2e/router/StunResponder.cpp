#include "StunResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tolvan::e2e::router {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::size_t kHeaderSize = 20;

void put16(std::string &out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// An IPv4 address attribute: type, length 8, a zero byte, family 1, port, address.
void putAddress(std::string &out, std::uint16_t type, std::uint16_t port, std::uint32_t hostOrderAddress) {
    put16(out, type);
    put16(out, 8);
    out.push_back('\0');
    out.push_back('\1');
    put16(out, port);
    put32(out, hostOrderAddress);
}

}  // namespace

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

std::optional<std::string> StunResponder::answer(const std::string &request, std::uint32_t sourceAddress,
                                                 std::uint16_t sourcePort) {
    if (request.size() < kHeaderSize) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(request[i]); };
    if (((byte(0) << 8) | byte(1)) != kBindingRequest) return std::nullopt;
    const std::uint32_t address = ntohl(sourceAddress);
    const std::uint32_t cookie = (std::uint32_t{byte(4)} << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    std::string out;
    put16(out, kBindingSuccess);
    if (cookie != kMagicCookie) {
        // A classic request: its transaction id is all 16 bytes, and it knows MAPPED-ADDRESS only.
        put16(out, 12);
        out.append(request, 4, 16);
        putAddress(out, kMappedAddress, sourcePort, address);
        return out;
    }
    put16(out, 24);  // two address attributes of 12 bytes
    put32(out, kMagicCookie);
    out.append(request, 8, 12);  // the transaction id
    putAddress(out, kMappedAddress, sourcePort, address);
    putAddress(out, kXorMappedAddress, static_cast<std::uint16_t>(sourcePort ^ (kMagicCookie >> 16)),
               address ^ kMagicCookie);
    return out;
}

void StunResponder::serveUntilReadable(int stopFd) {
    std::array<pollfd, 2> fds{pollfd{m_socket, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        std::array<char, 2048> buffer{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(m_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n <= 0 || from.sin_family != AF_INET) continue;
        const auto reply =
            answer(std::string(buffer.data(), static_cast<std::size_t>(n)), from.sin_addr.s_addr, ntohs(from.sin_port));
        if (reply) {
            ::sendto(m_socket, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr *>(&from), length);
        }
    }
}

}  // namespace tolvan::e2e::router
