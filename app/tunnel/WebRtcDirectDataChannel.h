#pragma once
#include "tunnel/DirectDataChannel.h"
#include "webrtc/DataChannel.h"

#include <memory>

namespace tolvan::tunnel {

// The tunnel's data channel over a WebRTC data channel, which it owns. The buffered amount is
// reported to the multiplexer whenever it falls to the multiplexer's sending limit, the one
// change that lets it send again.
class WebRtcDirectDataChannel : public DirectDataChannel, private webrtc::DataChannelDelegate {
public:
    explicit WebRtcDirectDataChannel(std::unique_ptr<webrtc::DataChannel> channel);
    ~WebRtcDirectDataChannel() override;

    ReadyState readyState() const override;
    std::uint64_t bufferedAmount() const override;
    bool send(const QByteArray &message) override;
    void setDelegate(DirectDataChannelDelegate *delegate) override { m_delegate = delegate; }
    void close() { m_channel->close(); }

private:
    void dataChannelStateChanged(webrtc::DataChannel &channel) override;
    void dataChannelReceived(webrtc::DataChannel &channel, const QByteArray &message) override;
    void dataChannelBufferedAmountLow(webrtc::DataChannel &channel) override;

    std::unique_ptr<webrtc::DataChannel> m_channel;
    DirectDataChannelDelegate *m_delegate = nullptr;
};

}  // namespace tolvan::tunnel
