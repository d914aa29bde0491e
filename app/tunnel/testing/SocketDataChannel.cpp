#include "tunnel/testing/SocketDataChannel.h"

namespace tolvan::tunnel {
namespace {

constexpr qsizetype kMaxMessage = 1024 * 1024;

}  // namespace

SocketDataChannel::SocketDataChannel(std::unique_ptr<QTcpSocket> socket) : m_socket(std::move(socket)) {
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &SocketDataChannel::onReadable);
    connect(m_socket.get(), &QTcpSocket::bytesWritten, this, [this] {
        if (m_delegate) m_delegate->channelBufferedAmountChanged();
    });
    connect(m_socket.get(), &QTcpSocket::stateChanged, this, [this] {
        if (m_delegate) m_delegate->channelStateChanged();
    });
}

SocketDataChannel::~SocketDataChannel() { m_socket->disconnect(this); }

DirectDataChannel::ReadyState SocketDataChannel::readyState() const {
    switch (m_socket->state()) {
    case QAbstractSocket::ConnectedState:
        return ReadyState::open;
    case QAbstractSocket::ClosingState:
        return ReadyState::closing;
    case QAbstractSocket::UnconnectedState:
        return ReadyState::closed;
    default:
        return ReadyState::connecting;
    }
}

std::uint64_t SocketDataChannel::bufferedAmount() const { return static_cast<std::uint64_t>(m_socket->bytesToWrite()); }

bool SocketDataChannel::send(const QByteArray &message) {
    if (readyState() != ReadyState::open || message.size() > kMaxMessage) return false;
    const auto size = static_cast<quint32>(message.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    m_socket->write(header, 4);
    m_socket->write(message);
    return true;
}

void SocketDataChannel::setDelegate(DirectDataChannelDelegate *delegate) {
    m_delegate = delegate;
    if (m_delegate && readyState() == ReadyState::open) m_delegate->channelStateChanged();
}

void SocketDataChannel::onReadable() {
    m_in += m_socket->readAll();
    while (m_in.size() >= 4) {
        const auto b = [&](int i) { return static_cast<quint32>(static_cast<unsigned char>(m_in[i])); };
        const quint32 size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        if (size > kMaxMessage) {
            m_socket->abort();
            return;
        }
        if (m_in.size() < 4 + static_cast<qsizetype>(size)) return;
        const QByteArray message = m_in.mid(4, size);
        m_in.remove(0, 4 + size);
        if (m_delegate) m_delegate->channelReceived(message);
    }
}

}  // namespace tolvan::tunnel
