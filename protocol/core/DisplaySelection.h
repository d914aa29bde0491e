#pragma once
#include "core/JsonCodec.h"

#include <cstdint>

namespace tolvan::protocol {

// The display a controller wants the host to stream.
struct DisplaySelection {
    std::uint32_t displayID = 0;

    static DisplaySelection fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol
