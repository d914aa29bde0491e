/*
 * The constructor binds once, and its result decides whether send and receive do anything at all.
 * receive then loops over incoming datagrams until one comes from the peer, the wait ends empty or
 * the socket fails.
 */
#include "net/DatagramChannel.h"

#include "async/Clock.h"
#include "async/Sockets.h"

namespace tolvan::net {

DatagramChannel::DatagramChannel(QHostAddress peer, quint16 port, async::Clock &clock)
    : m_peer(std::move(peer)), m_port(port), m_clock(clock) {
    m_open = m_socket.bind(QHostAddress::AnyIPv4, 0);
}

bool DatagramChannel::send(const QByteArray &datagram) {
    if (!m_open) return false;
    return m_socket.writeDatagram(datagram, m_peer, m_port) == datagram.size();
}

QCoro::Task<std::optional<QByteArray>> DatagramChannel::receive(std::stop_token stop,
                                                                std::chrono::nanoseconds timeout,
                                                                qsizetype maxSize) {
    if (!m_open) co_return std::nullopt;
    // One deadline covers the whole loop, so datagrams from others cannot lengthen the wait: 100
    // ms spent on them leaves 150 of 250.
    const auto deadline = m_clock.monotonicTime() + timeout;
    for (;;) {
        const auto left = deadline - m_clock.monotonicTime();
        std::optional<QNetworkDatagram> datagram;
        try {
            datagram = co_await async::receiveDatagram(stop, m_socket, m_clock,
                                                       std::max(left, std::chrono::nanoseconds::zero()));
        } catch (const async::SocketError &) {
            co_return std::nullopt;
        }
        if (!datagram) co_return std::nullopt;
        // An IPv4 sender may be reported as ::ffff:a.b.c.d, which plain equality would not match.
        const bool fromPeer = datagram->senderAddress().isEqual(m_peer, QHostAddress::ConvertV4MappedToIPv4) &&
                              datagram->senderPort() == m_port;
        if (fromPeer) co_return datagram->data().left(maxSize);
    }
}

}  // namespace tolvan::net
