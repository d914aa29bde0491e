#pragma once
#include "core/RequestRoute.h"
#include "core/Uuid.h"

#include <cstdint>
#include <string>

namespace tolvan::controlplane {

// pending: waits for the host to claim it; claimed: handed to the host; ended: over for good.
enum class SessionState { Pending, Claimed, Ended };

// A row of `sessions`; its cursor orders the connection history.
struct SessionRecord {
    std::int64_t cursor = 0;
    protocol::Uuid id;
    protocol::Uuid hostId;
    protocol::Uuid clientId;
    std::string clientDisplayName;
    std::string room;
    SessionState state = SessionState::Pending;
    protocol::RequestRoute route = protocol::RequestRoute::publicRoute;  // how the controller asked for it
    std::int64_t createdAtMs = 0;
};

}  // namespace tolvan::controlplane
