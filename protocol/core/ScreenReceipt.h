#pragma once
#include "core/JsonCodec.h"

#include <cstdint>
#include <string>

namespace tolvan::protocol {

// A controller's proof that a frame of a screen track arrived and was decoded. Frame numbers of
// one track count upwards from 1.
struct ScreenReceipt {
    std::string trackSID;
    std::uint64_t frameNumber = 0;

    static ScreenReceipt fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const ScreenReceipt &, const ScreenReceipt &) = default;
};

}  // namespace tolvan::protocol
