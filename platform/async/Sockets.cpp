#include "async/Sockets.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "async/Wait.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace tolvan::async {

SocketError::SocketError(QAbstractSocket::SocketError code, const QString &text)
    : std::runtime_error(text.toStdString()), m_code(code) {}

namespace {
[[noreturn]] void throwDestroyed() {
    throw SocketError(QAbstractSocket::UnknownSocketError, "The socket was destroyed.");
}
}  // namespace

QCoro::Task<> connectTcp(std::stop_token stop, QTcpSocket &socket, const QHostAddress &address, quint16 port,
                         Clock &clock, std::chrono::nanoseconds timeout) {
    const QPointer<QTcpSocket> alive(&socket);
    socket.connectToHost(address, port);
    if (socket.state() == QAbstractSocket::ConnectedState) co_return;
    if (socket.state() == QAbstractSocket::UnconnectedState) throw SocketError(socket.error(), socket.errorString());
    WakeReason why{};
    try {
        why = co_await Wait(stop)
                  .signal(&socket, &QAbstractSocket::connected)
                  .failure(&socket, &QAbstractSocket::errorOccurred)
                  .timeout(clock, timeout);
    } catch (const Cancelled &) {
        if (alive) socket.abort();
        throw;
    }
    switch (why) {
        case WakeReason::Signalled:
            co_return;
        case WakeReason::Failed:
            throw SocketError(socket.error(), socket.errorString());
        case WakeReason::TimedOut:
            socket.abort();
            throw SocketError(QAbstractSocket::SocketTimeoutError, "The connection attempt timed out.");
        default:
            throwDestroyed();
    }
}

QCoro::Task<std::optional<QNetworkDatagram>> receiveDatagram(std::stop_token stop, QUdpSocket &socket, Clock &clock,
                                                             std::chrono::nanoseconds timeout) {
    const auto deadline = clock.monotonicTime() + timeout;
    for (;;) {
        if (socket.hasPendingDatagrams()) co_return socket.receiveDatagram();
        const auto left = deadline - clock.monotonicTime();
        if (left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
        const auto why = co_await Wait(stop)
                             .signal(&socket, &QIODevice::readyRead)
                             .failure(&socket, &QAbstractSocket::errorOccurred)
                             .timeout(clock, left);
        if (why == WakeReason::Failed) throw SocketError(socket.error(), socket.errorString());
        if (why == WakeReason::Destroyed) throwDestroyed();
        if (why == WakeReason::TimedOut && !socket.hasPendingDatagrams()) co_return std::nullopt;
    }
}

}  // namespace tolvan::async
