#pragma once
#include "core/JsonCodec.h"

namespace tolvan::protocol {

// What a participant's access token grants it in its room.
struct RoomPermissions {
    bool canPublish = false;
    bool canSubscribe = false;
    bool canPublishData = false;

    static RoomPermissions fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RoomPermissions &, const RoomPermissions &) = default;
};

}  // namespace tolvan::protocol
