#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// Why the server refused a join or a request.
enum class RoomRefusal {
    unauthorized,        // the access token is not valid for joining
    resumeRefused,       // no participant to resume: the window passed, or the key is wrong
    unsupportedVersion,  // the join names a protocol version the server does not speak
    invalidRequest,      // the message could not be read, or came out of turn
    notPermitted,        // the token does not grant this request
    roomFull,            // the room, or the server, has no room for another participant or track
    joinTimeout,         // no join came in time after the connection opened
};

template <>
struct EnumStrings<RoomRefusal> {
    static constexpr std::array values{
        std::pair{RoomRefusal::unauthorized, std::string_view("unauthorized")},
        std::pair{RoomRefusal::resumeRefused, std::string_view("resumeRefused")},
        std::pair{RoomRefusal::unsupportedVersion, std::string_view("unsupportedVersion")},
        std::pair{RoomRefusal::invalidRequest, std::string_view("invalidRequest")},
        std::pair{RoomRefusal::notPermitted, std::string_view("notPermitted")},
        std::pair{RoomRefusal::roomFull, std::string_view("roomFull")},
        std::pair{RoomRefusal::joinTimeout, std::string_view("joinTimeout")}};
    static constexpr std::string_view typeName = "RoomRefusal";
};

}  // namespace tolvan::protocol
