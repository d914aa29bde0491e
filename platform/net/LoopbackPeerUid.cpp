/*
 * Identifies the connecting socket by the address and port of both ends, asks the kernel for that
 * one TCP socket over netlink, and takes the uid from the reply. Both ends must be loopback IPv4
 * before anything is asked, and a failed step on the way gives no uid rather than a guess.
 */
#include "net/LoopbackPeerUid.h"

#include "process/FileDescriptor.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tolvan::net {
namespace {

bool isLoopback(const sockaddr_in &address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

}  // namespace

std::optional<uid_t> loopbackPeerUid(int connectedDescriptor) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(connectedDescriptor, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    // getsockname has overwritten the length, so it is set again.
    length = sizeof peer;
    if (::getpeername(connectedDescriptor, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || !isLoopback(peer) || !isLoopback(local)) {
        return std::nullopt;
    }

    const process::FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) return std::nullopt;

    // The connecting socket, seen from its own side: its source is our peer, its destination us.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // One bit for each TCP state: all set, so none is filtered out.
    message.request.idiag_states = ~0u;
    // Ports and addresses are in network byte order on both sides and are copied without
    // conversion.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // Without a cookie the kernel looks the socket up by its two ends alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A zero nl_pid addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t received = 0;
    do {
        received = ::recv(netlink.get(), reply, sizeof reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return std::nullopt;
    auto remaining = static_cast<unsigned int>(received);
    for (auto *header = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        // Copied out after the length check, so no read goes past the message.
        inet_diag_msg found{};
        std::memcpy(&found, NLMSG_DATA(header), sizeof found);
        // All four values must match, so a reply about some other socket never lends its uid.
        if (found.id.idiag_sport == peer.sin_port && found.id.idiag_dport == local.sin_port &&
            found.id.idiag_src[0] == peer.sin_addr.s_addr && found.id.idiag_dst[0] == local.sin_addr.s_addr) {
            return static_cast<uid_t>(found.idiag_uid);
        }
    }
    return std::nullopt;
}

}  // namespace tolvan::net
