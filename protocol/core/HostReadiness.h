#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// The state of one permission or registration on the host, written as its raw string.
enum class PermissionState { unknown, granted, denied, restricted };

template <>
struct EnumStrings<PermissionState> {
    static constexpr std::array values{std::pair{PermissionState::unknown, std::string_view("unknown")},
                                       std::pair{PermissionState::granted, std::string_view("granted")},
                                       std::pair{PermissionState::denied, std::string_view("denied")},
                                       std::pair{PermissionState::restricted, std::string_view("restricted")}};
    static constexpr std::string_view typeName = "PermissionState";
};

// How ready the host is to serve a session.
struct HostReadiness {
    PermissionState screenCapture = PermissionState::unknown;
    PermissionState accessibility = PermissionState::unknown;
    PermissionState launchAtLogin = PermissionState::unknown;  // the login watchdog's registration
    bool controlPlaneReachable = false;
    bool transportReachable = false;

    // All three permissions granted and both services reachable.
    bool isReady() const {
        return screenCapture == PermissionState::granted && accessibility == PermissionState::granted &&
               launchAtLogin == PermissionState::granted && controlPlaneReachable && transportReachable;
    }

    static HostReadiness fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const HostReadiness &, const HostReadiness &) = default;
};

}  // namespace tolvan::protocol
