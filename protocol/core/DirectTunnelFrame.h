#pragma once
#include "core/Uuid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

enum class DirectTunnelFrameKind : std::uint8_t { open = 1, data = 2, close = 3, message = 4 };

// One frame of the direct tunnel's multiplexer, exactly one binary data-channel message: a
// version byte (1), the kind, the 16 bytes of the stream UUID in the order of its text form, a
// big-endian 16-bit value (open: the target port; message: the label's byte length; else 0),
// then the payload (data: the stream's bytes; message: the label, then the message bytes).
struct DirectTunnelFrame {
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kHeaderBytes = 20;
    // The most stream bytes one data frame carries.
    static constexpr std::size_t kMaxDataPayload = 12'000;
    static constexpr std::size_t kMaxLabelBytes = 65'535;
    // The most one data-channel message carries (the WebRTC channel's SCTP limit), header
    // included: no frame is longer.
    static constexpr std::size_t kMaxFrameBytes = 65'536;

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
    // The frame in `bytes`; none when it is shorter than the header or longer than a frame may
    // be, of another version or of an unknown kind. Never throws.
    static std::optional<DirectTunnelFrame> read(std::string_view bytes);

    // What a message frame carries.
    struct Message {
        std::string label;
        std::string data;
    };
    // The label and data of a message frame; none when the payload is shorter than the label
    // length or the label is not valid UTF-8.
    std::optional<Message> message() const;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace tolvan::protocol
