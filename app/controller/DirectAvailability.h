#pragma once
#include "core/Uuid.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::controller {

// What a host of the account tells controllers while it listens for direct peers.
struct DirectListening {
    // Whether its public route answered in its last pass; none while it does not know yet.
    std::optional<bool> publicRoute;
    friend bool operator==(const DirectListening &, const DirectListening &) = default;
};

// The account's hosts that listen for direct peers now, by host id.
using DirectAvailability = std::map<protocol::Uuid, DirectListening>;

// Reads which of the user's hosts listen now; none when that cannot be read. Throws only
// async::Cancelled.
using DirectAvailabilityReader =
    std::function<QCoro::Task<std::optional<DirectAvailability>>(std::stop_token stop, std::string userID)>;

}  // namespace tolvan::controller
