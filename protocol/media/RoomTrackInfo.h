#pragma once
#include "core/JsonCodec.h"
#include "media/RoomTrackSource.h"

#include <string>

namespace tolvan::protocol {

// A published video track as the server announces it: its server-given id, the publisher's name
// and source for it, the nominal picture the publisher announced and the codec of its frames.
struct RoomTrackInfo {
    std::string sid;
    std::string name;
    RoomTrackSource source = RoomTrackSource::camera;
    int width = 0;
    int height = 0;
    int maxFps = 0;
    std::string codec = "h264";  // as the publisher named it; a subscriber decides whether it can decode it

    static RoomTrackInfo fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RoomTrackInfo &, const RoomTrackInfo &) = default;
};

}  // namespace tolvan::protocol
