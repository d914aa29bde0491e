#include "tunnel/WebRtcDirectDataChannel.h"

#include "tunnel/DirectTunnelMultiplexer.h"

namespace tolvan::tunnel {

WebRtcDirectDataChannel::WebRtcDirectDataChannel(std::unique_ptr<webrtc::DataChannel> channel)
    : m_channel(std::move(channel)) {
    m_channel->setBufferedAmountLowThreshold(DirectTunnelMultiplexer::kMaxBufferedAmount);
    m_channel->setDelegate(this);
}

WebRtcDirectDataChannel::~WebRtcDirectDataChannel() { m_channel->setDelegate(nullptr); }

DirectDataChannel::ReadyState WebRtcDirectDataChannel::readyState() const {
    switch (m_channel->readyState()) {
    case webrtc::DataChannel::ReadyState::connecting: return ReadyState::connecting;
    case webrtc::DataChannel::ReadyState::open: return ReadyState::open;
    case webrtc::DataChannel::ReadyState::closing: return ReadyState::closing;
    case webrtc::DataChannel::ReadyState::closed: return ReadyState::closed;
    }
    return ReadyState::closed;
}

std::uint64_t WebRtcDirectDataChannel::bufferedAmount() const { return m_channel->bufferedAmount(); }

bool WebRtcDirectDataChannel::send(const QByteArray &message) { return m_channel->send(message); }

void WebRtcDirectDataChannel::dataChannelStateChanged(webrtc::DataChannel &) {
    if (m_delegate) m_delegate->channelStateChanged();
}

void WebRtcDirectDataChannel::dataChannelReceived(webrtc::DataChannel &, const QByteArray &message) {
    if (m_delegate) m_delegate->channelReceived(message);
}

void WebRtcDirectDataChannel::dataChannelBufferedAmountLow(webrtc::DataChannel &) {
    if (m_delegate) m_delegate->channelBufferedAmountChanged();
}

}  // namespace tolvan::tunnel
