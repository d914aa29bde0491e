#pragma once
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvan::webrtc {

class DataChannel;

// The events of one data channel. Every call comes on the main thread, as a queued call made
// after the event, in the order the events happened. Every method does nothing unless overridden.
class DataChannelDelegate {
public:
    virtual ~DataChannelDelegate() = default;
    // readyState() changed; read the new value from the channel.
    virtual void dataChannelStateChanged(DataChannel &channel) { (void)channel; }
    // One whole message from the peer (binary, or a text message's UTF-8 bytes).
    virtual void dataChannelReceived(DataChannel &channel, const QByteArray &message) {
        (void)channel, (void)message;
    }
    // The buffered amount fell to the low-water threshold or below.
    virtual void dataChannelBufferedAmountLow(DataChannel &channel) { (void)channel; }
};

// One data channel of a peer connection. Every call is made on the main thread.
//
// What the peer sends waits for the main thread and for a delegate; at most kMaxWaitingMessages
// messages or kMaxWaitingBytes bytes wait. A peer that sends more while they wait has the channel
// closed: it becomes closed and tells its delegate so, and what waited is dropped.
class DataChannel {
public:
    enum class ReadyState { connecting, open, closing, closed };
    static constexpr std::size_t kMaxWaitingMessages = 16'384;
    static constexpr std::size_t kMaxWaitingBytes = 16 * 1024 * 1024;

    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual ReadyState readyState() const = 0;
    // Bytes handed to send() that have not left yet.
    virtual std::uint64_t bufferedAmount() const = 0;
    // dataChannelBufferedAmountLow() comes whenever the buffered amount falls from above this
    // threshold to it or below. Starts at 0.
    virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
    // Sends one binary message; false when the channel is not open or refuses it.
    virtual bool send(const QByteArray &message) = 0;
    virtual void close() = 0;
    // None: no delegate. The delegate must outlive the channel or be cleared first.
    virtual void setDelegate(DataChannelDelegate *delegate) = 0;
};

}  // namespace tolvan::webrtc
