#pragma once
#include "core/JsonCodec.h"

namespace tolvan::protocol {

// Whether a pointer button goes down or comes up; written as its raw string.
enum class ButtonPhase { down, up };

template <>
struct EnumStrings<ButtonPhase> {
    static constexpr std::array values{
        std::pair{ButtonPhase::down, std::string_view("down")},
        std::pair{ButtonPhase::up, std::string_view("up")},
    };
    static constexpr std::string_view typeName = "ButtonPhase";
};

}  // namespace tolvan::protocol
