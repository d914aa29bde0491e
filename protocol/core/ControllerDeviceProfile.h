#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// The kind of device a controller runs on. Raw values as written ("mac" in lower case).
enum class ControllerDeviceFamily { iPhone, iPad, mac, unknown };

template <>
struct EnumStrings<ControllerDeviceFamily> {
    static constexpr std::array values{std::pair{ControllerDeviceFamily::iPhone, std::string_view("iPhone")},
                                       std::pair{ControllerDeviceFamily::iPad, std::string_view("iPad")},
                                       std::pair{ControllerDeviceFamily::mac, std::string_view("mac")},
                                       std::pair{ControllerDeviceFamily::unknown, std::string_view("unknown")}};
    static constexpr std::string_view typeName = "ControllerDeviceFamily";
};

// A controller's description of itself, shown by the host with the connected device.
struct ControllerDeviceProfile {
    ControllerDeviceFamily family = ControllerDeviceFamily::unknown;
    std::string displayName;

    static ControllerDeviceProfile fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol
