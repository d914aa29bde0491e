/*
 * Reads and writes the binary header in front of a compressed video frame. Reading checks the
 * fixed part before the sid whose length it gives, and leaves the frame in the message, recording
 * just where it starts.
 */
#include "media/RoomVideoFrame.h"

#include "core/JsonCodec.h"
#include "media/RoomFieldRules.h"
#include "media/RoomLimits.h"

namespace tolvan::protocol {
namespace {

constexpr std::size_t kFixedBytes = 15;

[[noreturn]] void corrupted(const std::string &why) {
    throw DecodingError(DecodingError::Kind::DataCorrupted, {}, why);
}

// The caller makes sure that the range lies inside the bytes. The bytes 07 80 give 7 * 256 + 128 =
// 1920. The cast to an unsigned byte matters: a signed char of 0x80 would extend its sign over the
// higher bits.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Highest byte first: 1920 in two bytes is 07, then 80. Testing before the decrement ends the loop
// at zero, where an unsigned i would otherwise wrap.
void appendBigEndian(std::string &out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

RoomVideoFrame RoomVideoFrame::read(std::string_view message) {
    if (message.size() > RoomLimits::maxBinaryMessageBytes) corrupted("The frame is too large.");
    if (message.size() < kFixedBytes) corrupted("The message is too short for a frame header.");
    if (static_cast<std::uint8_t>(message[0]) != kindVideo) corrupted("Not a video frame message.");
    const auto flags = static_cast<std::uint8_t>(message[1]);
    if ((flags & ~1u) != 0) corrupted("Unknown frame flags.");
    RoomVideoFrame frame;
    frame.keyframe = (flags & 1u) != 0;
    frame.width = static_cast<int>(bigEndian(message, 2, 2));
    frame.height = static_cast<int>(bigEndian(message, 4, 2));
    if (frame.width < 1 || frame.height < 1 || frame.width > RoomLimits::maxVideoDimension ||
        frame.height > RoomLimits::maxVideoDimension) {
        corrupted("The picture size is out of range.");
    }
    frame.timestampNs = static_cast<std::int64_t>(bigEndian(message, 6, 8));
    const std::size_t sidLength = static_cast<std::uint8_t>(message[14]);
    // "<=" also refuses a message with no frame after its sid: with a sid of 5 bytes, 20 bytes
    // fail and 21 pass.
    if (message.size() <= kFixedBytes + sidLength) corrupted("The message ends before its frame.");
    frame.sid = std::string(message.substr(kFixedBytes, sidLength));
    if (!roomfields::isId(frame.sid)) corrupted("The track sid is not an id.");
    frame.payloadOffset = kFixedBytes + sidLength;
    return frame;
}

// Checks nothing: the sizes must fit 16 bits and the sid's length 8, or the higher bits are lost.
std::string RoomVideoFrame::writeHeader() const {
    std::string out;
    out.reserve(kFixedBytes + sid.size());
    out += static_cast<char>(kindVideo);
    out += static_cast<char>(keyframe ? 1 : 0);
    appendBigEndian(out, static_cast<std::uint64_t>(width), 2);
    appendBigEndian(out, static_cast<std::uint64_t>(height), 2);
    appendBigEndian(out, static_cast<std::uint64_t>(timestampNs), 8);
    out += static_cast<char>(sid.size());
    out += sid;
    return out;
}

}  // namespace tolvan::protocol
