#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::agent {

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// ASCII digits with an optional leading "+", at least one digit, value at most `max`; nothing
// else, blanks included. Leading zeros are allowed.
std::optional<std::uint32_t> parseUnsignedDecimal(std::string_view text, std::uint32_t max);

}  // namespace tolvan::agent
