#pragma once
#include "core/JsonCodec.h"

#include <cstdint>

namespace tolvan::protocol {

// A point on one of the host's displays, as fractions of its width and height (0,0 is the top
// left corner). The fractions are neither clamped nor checked here; that is the host's business.
struct PointerTarget {
    float normalizedX = 0;
    float normalizedY = 0;
    std::uint32_t displayID = 0;

    static PointerTarget fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const PointerTarget &, const PointerTarget &) = default;
};

}  // namespace tolvan::protocol
