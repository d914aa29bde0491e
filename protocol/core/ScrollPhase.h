#pragma once
#include "core/JsonCodec.h"

namespace tolvan::protocol {

// The phase (or momentum phase) of a scroll gesture; written as its raw string.
enum class ScrollPhase { none, began, changed, ended, cancelled };

template <>
struct EnumStrings<ScrollPhase> {
    static constexpr std::array values{
        std::pair{ScrollPhase::none, std::string_view("none")},
        std::pair{ScrollPhase::began, std::string_view("began")},
        std::pair{ScrollPhase::changed, std::string_view("changed")},
        std::pair{ScrollPhase::ended, std::string_view("ended")},
        std::pair{ScrollPhase::cancelled, std::string_view("cancelled")},
    };
    static constexpr std::string_view typeName = "ScrollPhase";
};

}  // namespace tolvan::protocol
