#pragma once
#include "core/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::controlplane {

enum class DeviceKind { Host, Client };

// A row of `devices`: an enrolled host (this Mac) or controller.
struct Device {
    protocol::Uuid id;
    DeviceKind kind = DeviceKind::Client;
    std::string ownerId;
    std::string displayName;
    std::int64_t createdAtMs = 0;
    std::optional<std::int64_t> lastSeenAtMs;
    bool signedOut = false;
};

}  // namespace tolvan::controlplane
