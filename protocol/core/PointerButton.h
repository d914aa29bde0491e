#pragma once
#include "core/JsonCodec.h"

namespace tolvan::protocol {

// The mouse button of a pointer event; written as its raw string.
enum class PointerButton { left, right, center };

template <>
struct EnumStrings<PointerButton> {
    static constexpr std::array values{
        std::pair{PointerButton::left, std::string_view("left")},
        std::pair{PointerButton::right, std::string_view("right")},
        std::pair{PointerButton::center, std::string_view("center")},
    };
    static constexpr std::string_view typeName = "PointerButton";
};

}  // namespace tolvan::protocol
