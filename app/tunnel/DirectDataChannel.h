#pragma once
#include <QByteArray>

#include <cstdint>

namespace tolvan::tunnel {

// What the multiplexer tells about its data channel.
class DirectDataChannelDelegate {
public:
    virtual ~DirectDataChannelDelegate() = default;
    virtual void channelStateChanged() = 0;
    // The amount of buffered bytes changed; the multiplexer reads the new value itself.
    virtual void channelBufferedAmountChanged() = 0;
    virtual void channelReceived(const QByteArray &message) = 0;
};

// The tunnel's one ordered data channel, as the multiplexer uses it. Its callbacks reach the
// delegate on the main thread; every call is made there.
class DirectDataChannel {
public:
    enum class ReadyState { connecting, open, closing, closed };

    virtual ~DirectDataChannel() = default;
    virtual ReadyState readyState() const = 0;
    // Bytes handed to send() that have not left yet.
    virtual std::uint64_t bufferedAmount() const = 0;
    // Sends one binary message; false when the channel refuses it.
    virtual bool send(const QByteArray &message) = 0;
    // None: no delegate.
    virtual void setDelegate(DirectDataChannelDelegate *delegate) = 0;
};

}  // namespace tolvan::tunnel
