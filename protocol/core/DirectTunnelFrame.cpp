#include "core/DirectTunnelFrame.h"

namespace tolvan::protocol {

std::string DirectTunnelFrame::encode(DirectTunnelFrameKind kind, const Uuid &streamID, std::uint16_t value,
                                      std::string_view payload) {
    std::string bytes;
    bytes.reserve(kHeaderBytes + payload.size());
    bytes.push_back(static_cast<char>(kVersion));
    bytes.push_back(static_cast<char>(kind));
    for (const auto b : streamID.bytes()) bytes.push_back(static_cast<char>(b));
    bytes.push_back(static_cast<char>(value >> 8));
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.append(payload);
    return bytes;
}

namespace {

// One message frame of at most `maxBytes`, or none when it would be longer.
std::optional<std::string> messageFrame(const Uuid &streamID, std::string_view label, std::string_view data,
                                        std::size_t maxBytes) {
    if (label.size() > DirectTunnelFrame::kMaxLabelBytes ||
        DirectTunnelFrame::kHeaderBytes + label.size() + data.size() > maxBytes)
        return std::nullopt;
    std::string payload;
    payload.reserve(label.size() + data.size());
    payload.append(label);
    payload.append(data);
    return DirectTunnelFrame::encode(DirectTunnelFrameKind::message, streamID, static_cast<std::uint16_t>(label.size()),
                                     payload);
}

}  // namespace

std::optional<std::string> DirectTunnelFrame::encodeMessage(const Uuid &streamID, std::string_view label,
                                                            std::string_view data) {
    return messageFrame(streamID, label, data, kMaxFrameBytes);
}

std::vector<std::string> DirectTunnelFrame::messageFrames(const Uuid &streamID, std::string_view label,
                                                          std::string_view data) {
    auto frame = messageFrame(streamID, label, data, kMaxMessageBytes);
    if (!frame) return {};
    if (frame->size() <= kMaxFrameBytes) return {std::move(*frame)};
    const std::string &whole = *frame;
    const std::size_t count = (whole.size() + kMaxPartPayload - 1) / kMaxPartPayload;
    std::vector<std::string> parts;
    parts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        parts.push_back(encode(DirectTunnelFrameKind::messagePart, streamID, static_cast<std::uint16_t>(count - 1 - i),
                               std::string_view(whole).substr(i * kMaxPartPayload, kMaxPartPayload)));
    }
    return parts;
}

std::optional<DirectTunnelFrame> DirectTunnelFrame::read(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() < kHeaderBytes || bytes.size() > maxBytes) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (byte(0) != kVersion) return std::nullopt;
    if (byte(1) < 1 || byte(1) > static_cast<std::uint8_t>(DirectTunnelFrameKind::messagePart)) return std::nullopt;
    Uuid::Bytes id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = byte(2 + i);
    DirectTunnelFrame frame;
    frame.kind = static_cast<DirectTunnelFrameKind>(byte(1));
    frame.streamID = Uuid(id);
    frame.value = static_cast<std::uint16_t>((byte(18) << 8) | byte(19));
    frame.payload.assign(bytes.substr(kHeaderBytes));
    return frame;
}

std::optional<DirectTunnelFrame::Message> DirectTunnelFrame::message() const {
    if (kind != DirectTunnelFrameKind::message || payload.size() < value) return std::nullopt;
    std::string_view label(payload.data(), value);
    if (!isValidUtf8(label)) return std::nullopt;
    return Message{std::string(label), payload.substr(value)};
}

DirectTunnelMessageParts::Outcome DirectTunnelMessageParts::add(const DirectTunnelFrame &part) {
    if (m_streamID && (part.streamID != *m_streamID || part.value != m_next)) {
        const bool sameMessage = part.streamID == *m_streamID;
        drop();
        if (sameMessage) return Outcome::waiting;  // out of order: the whole message goes
    }
    if (!m_streamID) {
        if (part.value >= DirectTunnelFrame::kMaxParts) return Outcome::tooLong;
        m_streamID = part.streamID;
    }
    if (m_bytes.size() + part.payload.size() > DirectTunnelFrame::kMaxMessageBytes) {
        drop();
        return Outcome::tooLong;
    }
    m_bytes += part.payload;
    if (part.value > 0) {
        m_next = static_cast<std::uint16_t>(part.value - 1);
        return Outcome::waiting;
    }
    const Uuid id = *m_streamID;
    auto whole = DirectTunnelFrame::read(m_bytes, DirectTunnelFrame::kMaxMessageBytes);
    drop();
    if (!whole || whole->kind != DirectTunnelFrameKind::message || whole->streamID != id) return Outcome::waiting;
    m_whole = std::move(*whole);
    return Outcome::whole;
}

void DirectTunnelMessageParts::drop() {
    m_streamID.reset();
    m_next = 0;
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            value = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            value = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            value = (value << 6) | (next & 0x3f);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

}  // namespace tolvan::protocol
