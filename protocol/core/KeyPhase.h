#pragma once
#include "core/JsonCodec.h"

namespace tolvan::protocol {

// Whether a key goes down or comes up; written as its raw string.
enum class KeyPhase { down, up };

template <>
struct EnumStrings<KeyPhase> {
    static constexpr std::array values{
        std::pair{KeyPhase::down, std::string_view("down")},
        std::pair{KeyPhase::up, std::string_view("up")},
    };
    static constexpr std::string_view typeName = "KeyPhase";
};

}  // namespace tolvan::protocol
