#pragma once
#include "core/JsonCodec.h"
#include "media/RoomTrackSource.h"

#include <string>

namespace tolvan::protocol {

// A published video track as the server announces it: its server-given id, the publisher's name
// and source for it, and the nominal picture the publisher announced.
struct RoomTrackInfo {
    std::string sid;
    std::string name;
    RoomTrackSource source = RoomTrackSource::camera;
    int width = 0;
    int height = 0;
    int maxFps = 0;

    static RoomTrackInfo fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RoomTrackInfo &, const RoomTrackInfo &) = default;
};

}  // namespace tolvan::protocol
