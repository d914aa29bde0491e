#include "tunnel/testing/InMemoryDataChannel.h"

#include <QMetaObject>

namespace tolvan::tunnel {

std::pair<std::unique_ptr<InMemoryDataChannel>, std::unique_ptr<InMemoryDataChannel>> InMemoryDataChannel::makePair() {
    auto a = std::make_unique<InMemoryDataChannel>();
    auto b = std::make_unique<InMemoryDataChannel>();
    a->m_peer = b.get();
    b->m_peer = a.get();
    return {std::move(a), std::move(b)};
}

InMemoryDataChannel::~InMemoryDataChannel() = default;

void InMemoryDataChannel::open() {
    for (auto *end : {this, m_peer.data()}) {
        if (!end) continue;
        end->m_state = ReadyState::open;
        if (end->m_delegate) end->m_delegate->channelStateChanged();
    }
}

void InMemoryDataChannel::setDeliveryPaused(bool paused) {
    m_paused = paused;
    if (!paused) scheduleDelivery();
}

void InMemoryDataChannel::announceBufferedAmount() {
    if (m_delegate) m_delegate->channelBufferedAmountChanged();
}

void InMemoryDataChannel::receiveFromPeer(const QByteArray &message) {
    if (m_delegate) m_delegate->channelReceived(message);
}

std::uint64_t InMemoryDataChannel::bufferedAmount() const { return m_override ? *m_override : m_buffered; }

bool InMemoryDataChannel::send(const QByteArray &message) {
    if (m_state != ReadyState::open) return false;
    if (m_refusals > 0) {
        --m_refusals;
        return false;
    }
    m_sent.push_back(message);
    m_inFlight.push_back(message);
    m_buffered += static_cast<std::uint64_t>(message.size());
    m_highest = std::max(m_highest, m_buffered);
    scheduleDelivery();
    return true;
}

void InMemoryDataChannel::scheduleDelivery() {
    if (m_scheduled || m_paused || m_inFlight.empty()) return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &InMemoryDataChannel::deliver, Qt::QueuedConnection);
}

void InMemoryDataChannel::deliver() {
    m_scheduled = false;
    std::size_t delivered = 0;
    while (!m_paused && !m_inFlight.empty() && (m_bytesPerTurn == 0 || delivered < m_bytesPerTurn)) {
        const QByteArray message = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        m_buffered -= static_cast<std::uint64_t>(message.size());
        delivered += static_cast<std::size_t>(message.size());
        if (m_peer && m_peer->m_delegate) m_peer->m_delegate->channelReceived(message);
    }
    if (delivered > 0 && m_delegate) m_delegate->channelBufferedAmountChanged();
    scheduleDelivery();
}

}  // namespace tolvan::tunnel
