#pragma once
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QUdpSocket>

#include <chrono>
#include <optional>
#include <stop_token>

namespace tolvan::async {
class Clock;
}

namespace tolvan::net {

// A UDP socket that talks to one peer: it sends to the peer's address and port and takes only
// datagrams from there, dropping any other sender's, as a connected BSD socket does. Waits run
// on the injected clock and never block. Main thread only.
class DatagramChannel {
public:
    // Binds an IPv4 socket to a free port; `clock` must outlive the channel.
    DatagramChannel(QHostAddress peer, quint16 port, async::Clock &clock);

    bool isOpen() const { return m_open; }
    // Sends `datagram` whole; false when the socket did not take all of it.
    bool send(const QByteArray &datagram);
    // The next datagram from the peer, cut to `maxSize` bytes, or none when `timeout` passes
    // first or the socket fails. Throws Cancelled when `stop` stops.
    QCoro::Task<std::optional<QByteArray>> receive(std::stop_token stop, std::chrono::nanoseconds timeout,
                                                   qsizetype maxSize);

private:
    QHostAddress m_peer;
    quint16 m_port;
    async::Clock &m_clock;
    QUdpSocket m_socket;
    bool m_open = false;
};

}  // namespace tolvan::net
