#pragma once
#include "core/JsonCodec.h"
#include "media/RoomTrackInfo.h"

#include <string>
#include <vector>

namespace tolvan::protocol {

// A participant as the server announces it, with the tracks it publishes.
struct RoomParticipantInfo {
    std::string sid;
    std::string identity;
    std::vector<RoomTrackInfo> tracks;

    static RoomParticipantInfo fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RoomParticipantInfo &, const RoomParticipantInfo &) = default;
};

}  // namespace tolvan::protocol
