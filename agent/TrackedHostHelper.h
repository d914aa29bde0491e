#pragma once
#include "core/JsonCodec.h"

#include <cstdint>
#include <string>

namespace tolvan::agent {

// One server process launched by an agent, as recorded in its data directory.
struct TrackedHostHelper {
    std::int32_t pid = 0;
    std::string executablePath;  // absolute, as launched

    static TrackedHostHelper fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    bool operator==(const TrackedHostHelper &) const = default;
};

}  // namespace tolvan::agent
