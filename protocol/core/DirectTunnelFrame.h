#pragma once
#include "core/Uuid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::protocol {

enum class DirectTunnelFrameKind : std::uint8_t { open = 1, data = 2, close = 3, message = 4, messagePart = 5 };

// One frame of the direct tunnel's multiplexer, exactly one binary data-channel message: a
// version byte (1), the kind, the 16 bytes of the stream UUID in the order of its text form, a
// big-endian 16-bit value (open: the target port; message: the label's byte length; message
// part: the number of parts still to come; else 0), then the payload (data: the stream's bytes;
// message: the label, then the message bytes; message part: the next piece of a message frame).
//
// A message frame longer than one channel message travels in parts: the bytes of the whole
// frame, header included, cut into pieces, each the payload of a part frame with the message's
// stream UUID, one after the other, the last one's value 0. A peer that knows no parts drops
// them, as it drops every frame of a kind it does not know; a message that fits one channel
// message always travels as one message frame.
struct DirectTunnelFrame {
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kHeaderBytes = 20;
    // The most stream bytes one data frame carries.
    static constexpr std::size_t kMaxDataPayload = 12'000;
    static constexpr std::size_t kMaxLabelBytes = 65'535;
    // The most one data-channel message carries whole (webrtcbin delivers a longer one in
    // pieces), header included: no frame is longer.
    static constexpr std::size_t kMaxFrameBytes = 65'536;
    // The longest message frame, header, label and data, that travels in parts: every message of
    // the session protocol (16,384 bytes of text escaped as JSON, in its envelope) with a label of
    // the longest length.
    static constexpr std::size_t kMaxMessageBytes = 262'144;
    static constexpr std::size_t kMaxPartPayload = kMaxFrameBytes - kHeaderBytes;
    static constexpr std::size_t kMaxParts = (kMaxMessageBytes + kMaxPartPayload - 1) / kMaxPartPayload;

    DirectTunnelFrameKind kind = DirectTunnelFrameKind::data;
    Uuid streamID;
    std::uint16_t value = 0;
    std::string payload;

    // The frame's bytes.
    static std::string encode(DirectTunnelFrameKind kind, const Uuid &streamID, std::uint16_t value,
                              std::string_view payload = {});
    // A message frame carrying `label` and `data`; none when the label has more than 65,535 bytes
    // or the frame would be longer than kMaxFrameBytes.
    static std::optional<std::string> encodeMessage(const Uuid &streamID, std::string_view label, std::string_view data);
    // The frames that carry `label` and `data`: their message frame, or its parts when it is
    // longer than one channel message; none when the label has more than 65,535 bytes or the
    // message frame would be longer than kMaxMessageBytes.
    static std::vector<std::string> messageFrames(const Uuid &streamID, std::string_view label, std::string_view data);
    // The frame in `bytes`; none when it is shorter than the header or longer than `maxBytes`, of
    // another version or of an unknown kind. Never throws.
    static std::optional<DirectTunnelFrame> read(std::string_view bytes, std::size_t maxBytes = kMaxFrameBytes);

    // What a message frame carries.
    struct Message {
        std::string label;
        std::string data;
    };
    // The label and data of a message frame; none when the payload is shorter than the label
    // length or the label is not valid UTF-8.
    std::optional<Message> message() const;
};

// Puts a message frame that came in parts together again. The parts of one message come one
// after the other (frames of other kinds may come between them): a part that does not continue
// the message in hand drops that message, and starts a new one when it names another stream.
// Holds at most kMaxMessageBytes.
class DirectTunnelMessageParts {
public:
    enum class Outcome {
        waiting,  // for more parts, or the part was dropped
        whole,    // the part completed a message frame: whole() holds it
        tooLong,  // the message would be longer than kMaxMessageBytes; it is dropped
    };
    Outcome add(const DirectTunnelFrame &part);
    const DirectTunnelFrame &whole() const { return m_whole; }

private:
    void drop();

    std::optional<Uuid> m_streamID;  // of the message in hand
    std::uint16_t m_next = 0;        // the value its next part carries
    std::string m_bytes;
    DirectTunnelFrame m_whole;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace tolvan::protocol
