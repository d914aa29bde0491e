#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// Why the server ends a participant's connection.
enum class RoomLeaveReason {
    replaced,  // a newer join with the same identity took its place
    removed,   // the server removed it from the room
    shutdown,  // the server is stopping
};

template <>
struct EnumStrings<RoomLeaveReason> {
    static constexpr std::array values{std::pair{RoomLeaveReason::replaced, std::string_view("replaced")},
                                       std::pair{RoomLeaveReason::removed, std::string_view("removed")},
                                       std::pair{RoomLeaveReason::shutdown, std::string_view("shutdown")}};
    static constexpr std::string_view typeName = "RoomLeaveReason";
};

}  // namespace tolvan::protocol
