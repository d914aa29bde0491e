#pragma once
#include <string>

namespace tolvan::room {

// A participant of a room as the server names it: its server-given id and the identity of its
// access token. The identity is stamped by the server, so a participant cannot claim another's.
struct RoomParticipant {
    std::string sid;
    std::string identity;
    friend bool operator==(const RoomParticipant &, const RoomParticipant &) = default;
};

}  // namespace tolvan::room
