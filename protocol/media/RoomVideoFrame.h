#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// The header of a binary room message: one compressed video frame of a track. The publisher
// writes it, and the server relays the whole message unchanged to the track's subscribers.
//   byte 0       kind, 1 for a video frame
//   byte 1       flags: bit 0 keyframe; the other bits are 0
//   bytes 2-3    width, bytes 4-5 height (big-endian)
//   bytes 6-13   capture time in nanoseconds of the publisher's uptime clock (big-endian, signed)
//   byte 14      length n of the track sid, then n bytes of the sid
//   the rest     the compressed frame in the track's codec, at least one byte
struct RoomVideoFrame {
    static constexpr std::uint8_t kindVideo = 1;

    std::string sid;
    bool keyframe = false;
    int width = 0;
    int height = 0;
    std::int64_t timestampNs = 0;
    std::size_t payloadOffset = 0;  // where the frame starts in the message that was read

    // Reads the header of `message`. Throws DecodingError(DataCorrupted) when it is not a video
    // frame message within RoomLimits, with a valid sid and a non-empty frame.
    static RoomVideoFrame read(std::string_view message);
    // The header for these fields; the frame follows it.
    std::string writeHeader() const;
};

}  // namespace tolvan::protocol
