#pragma once
#include <string_view>

namespace tolvan::protocol {

// Whether two UTF-8 strings are equal under Unicode canonical equivalence: a precomposed and a
// decomposed form of the same accented letter are equal. Invalid UTF-8 compares byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tolvan::protocol
