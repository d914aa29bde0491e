#include "async/Sockets.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "async/Wait.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QUdpSocket>

#include <unistd.h>

namespace tolvan::async {

SocketError::SocketError(QAbstractSocket::SocketError code, const QString &text)
    : std::runtime_error(text.toStdString()), m_code(code) {}

namespace {
[[noreturn]] void throwDestroyed() {
    throw SocketError(QAbstractSocket::UnknownSocketError, "The socket was destroyed.");
}

// Tells when a socket has something to read, on a descriptor of its own. A UDP socket's readyRead
// is no such sign: when a datagram is read on a later turn of the loop than its signal (as every
// wait here resumes), Qt may signal once more with nothing to read and then stays silent for
// the datagrams that come until the socket is read again.
class Readable {
public:
    explicit Readable(qintptr descriptor) : m_descriptor(descriptor < 0 ? -1 : ::dup(static_cast<int>(descriptor))) {
        if (m_descriptor >= 0) m_notifier.emplace(m_descriptor, QSocketNotifier::Read);
    }
    ~Readable() {
        m_notifier.reset();  // before its descriptor goes
        if (m_descriptor >= 0) ::close(m_descriptor);
    }
    Readable(const Readable &) = delete;
    Readable &operator=(const Readable &) = delete;
    // None when the socket has no descriptor or it could not be duplicated.
    const QSocketNotifier *notifier() const { return m_notifier ? &*m_notifier : nullptr; }

private:
    int m_descriptor;
    std::optional<QSocketNotifier> m_notifier;
};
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
        const Readable readable(socket.socketDescriptor());
        Wait wait(stop);
        if (readable.notifier()) {
            wait.signal(readable.notifier(), &QSocketNotifier::activated);
        } else {
            wait.signal(&socket, &QIODevice::readyRead);  // out of descriptors: Qt's signal, late at worst
        }
        const auto why = co_await wait.failure(&socket, &QAbstractSocket::errorOccurred).timeout(clock, left);
        if (why == WakeReason::Failed) throw SocketError(socket.error(), socket.errorString());
        if (why == WakeReason::Destroyed) throwDestroyed();
        if (why == WakeReason::TimedOut && !socket.hasPendingDatagrams()) co_return std::nullopt;
    }
}

}  // namespace tolvan::async
