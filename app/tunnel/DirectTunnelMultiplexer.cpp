#include "tunnel/DirectTunnelMultiplexer.h"

#include "async/Cancelled.h"
#include "core/DirectTunnelFrame.h"
#include "core/DirectTunnelSource.h"
#include "net/LoopbackPeerUid.h"
#include "tunnel/DirectPeerTunnelError.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tolvan::tunnel {
namespace {

using protocol::DirectTunnelFrame;
using protocol::DirectTunnelFrameKind;
using protocol::Uuid;

// What Qt reads ahead of the multiplexer from a stream's socket; the rest waits in the kernel.
constexpr qint64 kSocketReadBuffer = 64 * 1024;
constexpr std::chrono::seconds kGracefulCloseLimit{30};

std::string closeFrame(const Uuid &id) { return DirectTunnelFrame::encode(DirectTunnelFrameKind::close, id, 0); }

}  // namespace

DirectTunnelMultiplexer::Options DirectTunnelMultiplexer::defaultOptions() {
    Options options;
    options.peerUid = [](int descriptor) { return net::loopbackPeerUid(descriptor); };
    return options;
}

DirectTunnelMultiplexer::DirectTunnelMultiplexer(Role role, DirectDataChannel &channel, std::function<void()> onOpen,
                                                 MessageHandler onMessage, Options options,
                                                 PeerBeyondBounds onPeerBeyondBounds)
    : m_role(role),
      m_channel(channel),
      m_onOpen(std::move(onOpen)),
      m_onMessage(std::move(onMessage)),
      m_options(std::move(options)),
      m_onPeerBeyondBounds(std::move(onPeerBeyondBounds)) {
    m_channel.setDelegate(this);
}

DirectTunnelMultiplexer::~DirectTunnelMultiplexer() {
    m_channel.setDelegate(nullptr);
    for (auto &[id, stream] : m_streams) {
        stream.socket->disconnect(this);
        stream.socket->abort();
    }
}

void DirectTunnelMultiplexer::log(const std::string &prefix, const Uuid &id, const std::string &what, quint16 port,
                                  const QString &error) {
    std::string line = prefix + id.toString() + what + std::to_string(port);
    if (!error.isEmpty()) line += ": " + error.toStdString();
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> DirectTunnelMultiplexer::startListener(std::stop_token stop, quint16 localPort, quint16 targetPort) {
    if (stop.stop_requested()) throw async::Cancelled();
    auto *listener = new QTcpServer(this);
    m_listeners.push_back(listener);
    if (!listener->listen(QHostAddress::LocalHost, localPort)) {
        throw DirectPeerTunnelError(DirectPeerTunnelError::Case::localProxyUnavailable);
    }
    connect(listener, &QTcpServer::pendingConnectionAvailable, this, [this, listener, targetPort] {
        while (auto *socket = listener->nextPendingConnection()) acceptLocalConnection(socket, targetPort);
    });
    co_return;
}

std::vector<quint16> DirectTunnelMultiplexer::listeningPorts() const {
    std::vector<quint16> ports;
    for (const auto *listener : m_listeners) ports.push_back(listener->serverPort());
    return ports;
}

bool DirectTunnelMultiplexer::sendMessage(const std::string &label, const QByteArray &data) {
    auto frames =
        DirectTunnelFrame::messageFrames(Uuid::random(), label, std::string_view(data.constData(), data.size()));
    for (auto &frame : frames) enqueueFrame(std::move(frame));
    return !frames.empty();
}

void DirectTunnelMultiplexer::close() {
    auto listeners = std::exchange(m_listeners, {});
    auto streams = std::exchange(m_streams, {});
    for (auto *listener : listeners) {
        listener->close();
        listener->deleteLater();
    }
    for (auto &[id, stream] : streams) {
        endSocket(stream.socket, false);
        enqueueFrame(closeFrame(id));
    }
}

void DirectTunnelMultiplexer::enqueueFrame(std::string frame, bool refusal) {
    m_pendingBytes += frame.size();
    if (refusal) ++m_waitingRefusals;
    m_pendingFrames.push_back(Pending{QByteArray(frame.data(), static_cast<qsizetype>(frame.size())), refusal});
    flushPendingFrames();
}

// An open the host does not carry is answered with a close. A peer that opens faster than it
// takes those answers would make them pile up without end.
void DirectTunnelMultiplexer::refuseOpen(const Uuid &id) {
    if (m_waitingRefusals >= m_options.maxWaitingRefusals) {
        beyondBounds("refused opens");
        return;
    }
    enqueueFrame(closeFrame(id), true);
}

void DirectTunnelMultiplexer::beyondBounds(const std::string &bound) {
    if (m_beyondBounds) return;
    m_beyondBounds = true;
    if (m_onPeerBeyondBounds) m_onPeerBeyondBounds(bound);
}

void DirectTunnelMultiplexer::flushPendingFrames() {
    if (m_flushing) return;  // a send that reports back at once; the running flush goes on
    if (m_channel.readyState() != DirectDataChannel::ReadyState::open) return;
    m_flushing = true;
    const bool wasPaused = readersPaused();
    while (!m_pendingFrames.empty()) {
        if (m_channel.bufferedAmount() > kMaxBufferedAmount) break;
        const Pending &head = m_pendingFrames.front();
        if (!m_channel.send(head.bytes)) break;  // kept at the head for the next flush
        m_pendingBytes -= static_cast<std::size_t>(head.bytes.size());
        if (head.refusal) --m_waitingRefusals;
        m_pendingFrames.pop_front();
    }
    m_flushing = false;
    if (wasPaused && !readersPaused()) {
        // Streams whose sockets were left unread take up where they stopped.
        std::vector<Uuid> ready;
        for (const auto &[id, stream] : m_streams) {
            if (stream.ready) ready.push_back(id);
        }
        for (const auto &id : ready) receiveNext(id);
    }
}

void DirectTunnelMultiplexer::acceptLocalConnection(QTcpSocket *socket, quint16 targetPort) {
    socket->setParent(this);
    const auto owner = m_options.peerUid ? m_options.peerUid(static_cast<int>(socket->socketDescriptor()))
                                         : std::optional<uid_t>();
    if (owner != ::getuid()) {
        // Any user of this computer can reach a loopback port; the tunnel is this user's alone.
        std::string line = "Direct tunnel refused a local TCP connection of another user for target port " +
                           std::to_string(targetPort) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        endSocket(socket, false);
        return;
    }
    const Uuid id = Uuid::random();
    log("Direct tunnel accepted local TCP stream ", id, " for target port ", targetPort);
    socket->setReadBufferSize(kSocketReadBuffer);
    m_streams[id] = Stream{socket, targetPort, true};
    watch(id, socket);
    log("Direct tunnel local TCP stream ", id, " ready for target port ", targetPort);
    enqueueFrame(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, id, targetPort));
    receiveNext(id);
}

void DirectTunnelMultiplexer::openHostStream(const Uuid &id, quint16 targetPort) {
    const auto hostPort = m_options.ports.hostPortFor(targetPort);
    if (m_role != Role::host || !hostPort || targetPort == 0) {
        refuseOpen(id);
        return;
    }
    if (const auto existing = m_streams.find(id); existing != m_streams.end()) {
        // A second open for a live stream: the earlier connection would otherwise live on unseen.
        auto *replaced = existing->second.socket;
        m_streams.erase(existing);
        endSocket(replaced, false);
    }
    if (m_streams.size() + m_closingSockets >= m_options.maxStreams) {
        // Every stream holds a socket here and a connection at the service, also while it closes.
        refuseOpen(id);
        return;
    }
    auto *socket = new QTcpSocket(this);
    socket->setReadBufferSize(kSocketReadBuffer);
    log("Direct tunnel opening host TCP stream ", id, " to target port ", targetPort);
    // The mark of a tunnelled connection; without it the stream does not open at all.
    if (!socket->bind(QHostAddress(QString::fromUtf8(protocol::kDirectTunnelSourceAddress.data(),
                                                     static_cast<qsizetype>(protocol::kDirectTunnelSourceAddress.size()))),
                      0)) {
        log("Direct tunnel host TCP stream ", id, " failed for target port ", targetPort, socket->errorString());
        endSocket(socket, false);
        enqueueFrame(closeFrame(id));
        return;
    }
    m_streams[id] = Stream{socket, targetPort, false};
    watch(id, socket);
    connect(socket, &QTcpSocket::connected, this, [this, id, socket] {
        const auto found = m_streams.find(id);
        if (found == m_streams.end() || found->second.socket != socket) return;
        found->second.ready = true;
        log("Direct tunnel host TCP stream ", id, " ready for target port ", found->second.targetPort);
        receiveNext(id);
    });
    socket->connectToHost(QHostAddress::LocalHost, *hostPort);
}

void DirectTunnelMultiplexer::watch(const Uuid &id, QTcpSocket *socket) {
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { receiveNext(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { receiveNext(id); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id, socket](QAbstractSocket::SocketError error) {
        // The peer's end of input is told by `disconnected`, after what it sent.
        if (error == QAbstractSocket::RemoteHostClosedError) return;
        streamFailed(id, socket, socket->errorString());
    });
}

void DirectTunnelMultiplexer::receiveNext(const Uuid &id) {
    const auto found = m_streams.find(id);
    if (found == m_streams.end() || !found->second.ready) return;
    QTcpSocket *socket = found->second.socket;
    while (socket->bytesAvailable() > 0) {
        if (readersPaused()) return;  // taken up again once the frames have drained
        const QByteArray chunk = socket->read(static_cast<qint64>(DirectTunnelFrame::kMaxDataPayload));
        enqueueFrame(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, id, 0,
                                               std::string_view(chunk.constData(), chunk.size())));
        if (m_streams.find(id) == m_streams.end()) return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) closeStream(id);  // its end of input
}

void DirectTunnelMultiplexer::writeToStream(const QByteArray &payload, const Uuid &id) {
    const auto found = m_streams.find(id);
    if (found == m_streams.end()) return;
    QTcpSocket *socket = found->second.socket;
    if (payload.isEmpty()) return;
    socket->write(payload);
    if (static_cast<std::size_t>(socket->bytesToWrite()) > m_options.maxUnwrittenBytes) {
        streamFailed(id, socket, QStringLiteral("the local reader does not keep up"));
    }
}

void DirectTunnelMultiplexer::streamFailed(const Uuid &id, QTcpSocket *socket, const QString &error) {
    const auto found = m_streams.find(id);
    if (found == m_streams.end() || found->second.socket != socket) return;
    log(m_role == Role::host ? "Direct tunnel host TCP stream " : "Direct tunnel local TCP stream ", id,
        " failed for target port ", found->second.targetPort, error);
    closeStream(id);
}

void DirectTunnelMultiplexer::closeStream(const Uuid &id) {
    const auto found = m_streams.find(id);
    if (found != m_streams.end()) {
        const auto stream = found->second;
        m_streams.erase(found);
        log(m_role == Role::host ? "Direct tunnel host TCP stream " : "Direct tunnel local TCP stream ", id,
            " cancelled for target port ", stream.targetPort);
        endSocket(stream.socket, false);
    }
    enqueueFrame(closeFrame(id));
}

// Ends a socket that no stream refers to any more. A graceful end first delivers what waits to
// be written.
void DirectTunnelMultiplexer::endSocket(QTcpSocket *socket, bool graceful) {
    socket->disconnect(this);
    if (graceful && socket->state() != QAbstractSocket::UnconnectedState && socket->bytesToWrite() > 0) {
        ++m_closingSockets;
        connect(socket, &QObject::destroyed, this, [this] { --m_closingSockets; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
        // A local reader that never takes the rest does not keep the socket for ever.
        QTimer::singleShot(kGracefulCloseLimit, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->disconnectFromHost();
        } else {  // still connecting: what waits goes out once it is connected
            connect(socket, &QTcpSocket::connected, socket, [socket] { socket->disconnectFromHost(); });
        }
        return;
    }
    socket->abort();
    socket->deleteLater();
}

void DirectTunnelMultiplexer::handleFrame(const QByteArray &message) {
    if (m_beyondBounds) return;
    if (static_cast<std::size_t>(message.size()) > DirectTunnelFrame::kMaxFrameBytes) {
        beyondBounds("frame length");
        return;
    }
    const auto frame = DirectTunnelFrame::read(std::string_view(message.constData(), message.size()));
    if (!frame) return;
    switch (frame->kind) {
    case DirectTunnelFrameKind::open:
        openHostStream(frame->streamID, frame->value);
        return;
    case DirectTunnelFrameKind::data:
        writeToStream(QByteArray(frame->payload.data(), static_cast<qsizetype>(frame->payload.size())),
                      frame->streamID);
        return;
    case DirectTunnelFrameKind::close: {
        const auto found = m_streams.find(frame->streamID);
        if (found == m_streams.end()) return;
        const auto stream = found->second;
        m_streams.erase(found);
        log(m_role == Role::host ? "Direct tunnel host TCP stream " : "Direct tunnel local TCP stream ",
            frame->streamID, " cancelled for target port ", stream.targetPort);
        // What the peer sent before its close still reaches the local end.
        endSocket(stream.socket, true);
        return;
    }
    case DirectTunnelFrameKind::message:
        deliverMessage(*frame);
        return;
    case DirectTunnelFrameKind::messagePart:
        switch (m_messageParts.add(*frame)) {
        case protocol::DirectTunnelMessageParts::Outcome::waiting: return;
        case protocol::DirectTunnelMessageParts::Outcome::tooLong: beyondBounds("message length"); return;
        case protocol::DirectTunnelMessageParts::Outcome::whole: deliverMessage(m_messageParts.whole()); return;
        }
        return;
    }
}

void DirectTunnelMultiplexer::deliverMessage(const DirectTunnelFrame &frame) {
    if (const auto carried = frame.message()) {
        m_onMessage(carried->label, QByteArray(carried->data.data(), static_cast<qsizetype>(carried->data.size())));
    }
}

void DirectTunnelMultiplexer::channelStateChanged() {
    if (m_channel.readyState() != DirectDataChannel::ReadyState::open) return;
    if (m_onOpen) m_onOpen();
    flushPendingFrames();
}

void DirectTunnelMultiplexer::channelBufferedAmountChanged() { flushPendingFrames(); }

void DirectTunnelMultiplexer::channelReceived(const QByteArray &message) { handleFrame(message); }

}  // namespace tolvan::tunnel
