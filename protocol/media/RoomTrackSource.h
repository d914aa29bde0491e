#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// What a published video track shows, on the wire.
enum class RoomTrackSource { camera, screenShare };

template <>
struct EnumStrings<RoomTrackSource> {
    static constexpr std::array values{std::pair{RoomTrackSource::camera, std::string_view("camera")},
                                       std::pair{RoomTrackSource::screenShare, std::string_view("screenShare")}};
    static constexpr std::string_view typeName = "RoomTrackSource";
};

}  // namespace tolvan::protocol
