#pragma once
#include "tunnel/DirectDataChannel.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvan::tunnel {

// One end of an in-memory data channel pair. What one end sends arrives at the other in order,
// on later turns of the main loop; until then it counts in the sender's buffered amount.
// Delivery can be held back or slowed down to play a slow peer, and sends can be refused.
class InMemoryDataChannel : public QObject, public DirectDataChannel {
    Q_OBJECT
public:
    static std::pair<std::unique_ptr<InMemoryDataChannel>, std::unique_ptr<InMemoryDataChannel>> makePair();
    ~InMemoryDataChannel() override;

    // Both ends become open and tell their delegates.
    void open();
    // Holds what this end sent until released.
    void setDeliveryPaused(bool paused);
    // At most this many bytes reach the peer per turn of the main loop (0: no limit).
    void setBytesPerTurn(std::size_t bytes) { m_bytesPerTurn = bytes; }
    // The next `count` sends are refused.
    void refuseSends(int count) { m_refusals = count; }
    // A buffered amount reported instead of the real one.
    void overrideBufferedAmount(std::optional<std::uint64_t> amount) { m_override = amount; }
    // Tells the delegate that the buffered amount changed.
    void announceBufferedAmount();
    // Hands `message` to this end's delegate as if the peer had sent it.
    void receiveFromPeer(const QByteArray &message);
    // Everything this end has sent, in order.
    const std::vector<QByteArray> &sent() const { return m_sent; }
    std::uint64_t highestBufferedAmount() const { return m_highest; }

    ReadyState readyState() const override { return m_state; }
    std::uint64_t bufferedAmount() const override;
    bool send(const QByteArray &message) override;
    void setDelegate(DirectDataChannelDelegate *delegate) override { m_delegate = delegate; }

private:
    void scheduleDelivery();
    void deliver();

    QPointer<InMemoryDataChannel> m_peer;
    DirectDataChannelDelegate *m_delegate = nullptr;
    ReadyState m_state = ReadyState::connecting;
    std::deque<QByteArray> m_inFlight;
    std::uint64_t m_buffered = 0;
    std::uint64_t m_highest = 0;
    std::optional<std::uint64_t> m_override;
    std::vector<QByteArray> m_sent;
    std::size_t m_bytesPerTurn = 0;
    int m_refusals = 0;
    bool m_paused = false;
    bool m_scheduled = false;
};

}  // namespace tolvan::tunnel
