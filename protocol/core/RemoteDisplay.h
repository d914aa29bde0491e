#pragma once
#include "core/JsonCodec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvan::protocol {

// One display of the host. Identified by `displayID`; equal only when every field is.
struct RemoteDisplay {
    std::uint32_t displayID = 0;
    std::string name;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double scaleFactor = 0;  // pixels per point
    bool isMain = false;

    std::uint32_t id() const { return displayID; }

    static RemoteDisplay fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RemoteDisplay &, const RemoteDisplay &) = default;
};

}  // namespace tolvan::protocol

template <>
struct std::hash<tolvan::protocol::RemoteDisplay> {
    std::size_t operator()(const tolvan::protocol::RemoteDisplay &d) const noexcept;
};
