#pragma once
#include <cstddef>

namespace tolvan::protocol {

// The sizes the room protocol allows. Both ends check them on reading, so that no peer can make
// the other hold more than these for one message.
struct RoomLimits {
    static constexpr std::size_t maxDataBytes = 256 * 1024;               // one data message's payload
    static constexpr std::size_t maxTextMessageBytes = 512 * 1024;        // one JSON message
    static constexpr std::size_t maxBinaryMessageBytes = 8 * 1024 * 1024;  // one video frame message
    static constexpr std::size_t maxIdLength = 64;                         // sids, cids, resume keys
    static constexpr std::size_t maxIdentityLength = 256;
    static constexpr std::size_t maxTopicLength = 256;
    static constexpr std::size_t maxTrackNameLength = 256;
    static constexpr std::size_t maxDestinations = 64;
    static constexpr std::size_t maxTokenLength = 8192;
    static constexpr std::size_t maxParticipants = 64;  // in one join answer, and in one room
    static constexpr std::size_t maxTracksPerParticipant = 16;
    static constexpr int maxVideoDimension = 16384;
};

}  // namespace tolvan::protocol
