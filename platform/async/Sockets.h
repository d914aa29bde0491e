#pragma once
#include <QAbstractSocket>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QNetworkDatagram>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>

class QTcpSocket;
class QUdpSocket;

namespace tolvan::async {

class Clock;

// A socket that failed: Qt's error code and text. A time-out is SocketTimeoutError.
class SocketError : public std::runtime_error {
public:
    SocketError(QAbstractSocket::SocketError code, const QString &text);
    QAbstractSocket::SocketError code() const { return m_code; }

private:
    QAbstractSocket::SocketError m_code;
};

// Connects `socket`; fails with SocketError as soon as the socket reports an error (a refused
// connection at once) or when `timeout` passes, aborting the attempt. Throws Cancelled when
// `stop` stops, after aborting. Main thread only.
QCoro::Task<> connectTcp(std::stop_token stop, QTcpSocket &socket, const QHostAddress &address, quint16 port,
                         Clock &clock, std::chrono::nanoseconds timeout);

// The next datagram of a bound socket, or none when `timeout` passes first; each datagram wakes
// the wait as it comes, also after others were read. Fails with SocketError when the socket
// reports an error; throws Cancelled when `stop` stops.
QCoro::Task<std::optional<QNetworkDatagram>> receiveDatagram(std::stop_token stop, QUdpSocket &socket, Clock &clock,
                                                             std::chrono::nanoseconds timeout);

}  // namespace tolvan::async
