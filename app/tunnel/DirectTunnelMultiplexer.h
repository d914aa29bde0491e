#pragma once
#include "core/DirectTunnelFrame.h"
#include "core/Uuid.h"
#include "tunnel/DirectDataChannel.h"
#include "tunnel/DirectTunnelPortMap.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tolvan::tunnel {

// Carries local TCP connections and labelled messages over the tunnel's one data channel. The
// controller listens on loopback ports and turns every accepted connection of this user into a
// stream; the host opens a connection to one of its own loopback services for every stream the
// controller opens, from the tunnel's own source address so that the control plane can tell it
// from the Mac's own requests. Frames leave in the order they were queued, and only while the
// channel buffers at most 999,999 bytes; while more than a high-water mark of frames waits, the
// streams' sockets are not read, so what a fast local writer sends waits in the kernel. What a
// peer can make it hold is bounded too: the host carries a few dozen streams at most and refuses
// more, and a peer whose refused opens pile up unanswered, or whose frame is longer than a frame
// may be, is reported once as beyond bounds, for its owner to drop. A message longer than one
// channel message travels in parts, which the receiver puts together, one message at a time. Main thread only: the
// channel's callbacks and the sockets' signals all arrive there.
class DirectTunnelMultiplexer : public QObject, public DirectDataChannelDelegate {
    Q_OBJECT
public:
    enum class Role { host, controller };
    using MessageHandler = std::function<void(const std::string &label, const QByteArray &data)>;
    // Told once, with the bound's name, when the peer has passed a bound; nothing the peer sends
    // is handled after it.
    using PeerBeyondBounds = std::function<void(const std::string &bound)>;

    // The largest buffered amount at which frames are still sent.
    static constexpr std::uint64_t kMaxBufferedAmount = 999'999;

    struct Options {
        DirectTunnelPortMap ports;
        // The owner of a connection accepted by a listener; only this user's are carried.
        std::function<std::optional<uid_t>(int descriptor)> peerUid;
        // While at least this many bytes of frames wait, stream sockets are not read.
        std::size_t highWaterBytes = 256 * 1024;
        // A stream whose local reader leaves more than this unsent is ended.
        std::size_t maxUnwrittenBytes = 8 * 1024 * 1024;
        // The host's streams at once, those still delivering their last bytes included; an open
        // beyond them is refused.
        std::size_t maxStreams = 32;
        // The close frames answering refused opens that may wait to be sent; one more puts the
        // peer beyond bounds.
        std::size_t maxWaitingRefusals = 64;
    };

    // Makes itself the channel's delegate; `channel` must outlive it.
    DirectTunnelMultiplexer(Role role, DirectDataChannel &channel, std::function<void()> onOpen,
                            MessageHandler onMessage, Options options = defaultOptions(),
                            PeerBeyondBounds onPeerBeyondBounds = {});
    ~DirectTunnelMultiplexer() override;
    static Options defaultOptions();

    Role role() const { return m_role; }
    // Listens on 127.0.0.1 at `localPort` (0: any free port, for tests) for streams to the
    // host's `targetPort`. Fails with DirectPeerTunnelError::localProxyUnavailable when the
    // listener cannot start; throws Cancelled when `stop` has stopped.
    QCoro::Task<> startListener(std::stop_token stop, quint16 localPort, quint16 targetPort);
    // The ports the listeners listen on, in the order they were started.
    std::vector<quint16> listeningPorts() const;
    // Queues the frames of one message (in parts when it is longer than one channel message);
    // false, and nothing queued, when it is longer than any message may be
    // (DirectTunnelFrame::kMaxMessageBytes) or its label longer than 65,535 bytes.
    bool sendMessage(const std::string &label, const QByteArray &data);
    // Ends every listener and every stream (each stream's end is told to the peer).
    void close();

    std::size_t streamCount() const { return m_streams.size(); }
    // Bytes of frames waiting to be handed to the channel.
    std::size_t pendingBytes() const { return m_pendingBytes; }

    void channelStateChanged() override;
    void channelBufferedAmountChanged() override;
    void channelReceived(const QByteArray &message) override;

private:
    struct Stream {
        QTcpSocket *socket = nullptr;  // child of this object
        quint16 targetPort = 0;
        bool ready = false;
    };

    // A frame waiting to be handed to the channel.
    struct Pending {
        QByteArray bytes;
        bool refusal = false;  // the close frame that answers a refused open
    };

    void enqueueFrame(std::string frame, bool refusal = false);
    void refuseOpen(const protocol::Uuid &id);
    void beyondBounds(const std::string &bound);
    void flushPendingFrames();
    bool readersPaused() const { return m_pendingBytes >= m_options.highWaterBytes; }
    void acceptLocalConnection(QTcpSocket *socket, quint16 targetPort);
    void openHostStream(const protocol::Uuid &id, quint16 targetPort);
    void watch(const protocol::Uuid &id, QTcpSocket *socket);
    void receiveNext(const protocol::Uuid &id);
    void writeToStream(const QByteArray &payload, const protocol::Uuid &id);
    void streamFailed(const protocol::Uuid &id, QTcpSocket *socket, const QString &error);
    void closeStream(const protocol::Uuid &id);
    void endSocket(QTcpSocket *socket, bool graceful);
    void handleFrame(const QByteArray &message);
    void deliverMessage(const protocol::DirectTunnelFrame &frame);
    void log(const std::string &prefix, const protocol::Uuid &id, const std::string &what, quint16 port,
             const QString &error = {});

    const Role m_role;
    DirectDataChannel &m_channel;
    const std::function<void()> m_onOpen;
    const MessageHandler m_onMessage;
    const Options m_options;
    const PeerBeyondBounds m_onPeerBeyondBounds;
    std::vector<QTcpServer *> m_listeners;  // children of this object
    std::map<protocol::Uuid, Stream> m_streams;
    protocol::DirectTunnelMessageParts m_messageParts;  // a message arriving in parts
    std::deque<Pending> m_pendingFrames;
    std::size_t m_pendingBytes = 0;
    std::size_t m_waitingRefusals = 0;
    std::size_t m_closingSockets = 0;  // ended streams' sockets still delivering what waits
    bool m_flushing = false;
    bool m_beyondBounds = false;
};

}  // namespace tolvan::tunnel
