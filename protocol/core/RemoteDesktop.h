#pragma once
#include "core/JsonCodec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvan::protocol {

// One desktop (Space) of one display. `index` counts the display's desktops from 1.
struct RemoteDesktop {
    std::uint32_t displayID = 0;
    std::int64_t index = 0;
    std::string name;
    bool isActive = false;  // the desktop currently shown on its display

    // "<displayID>-<index>" in decimal, for example "5-2", or "5--1" for index -1.
    std::string id() const;

    static RemoteDesktop fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RemoteDesktop &, const RemoteDesktop &) = default;
};

}  // namespace tolvan::protocol

template <>
struct std::hash<tolvan::protocol::RemoteDesktop> {
    std::size_t operator()(const tolvan::protocol::RemoteDesktop &d) const noexcept;
};
