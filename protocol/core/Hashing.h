#pragma once
#include <cstddef>
#include <functional>

namespace tolvan::protocol {

// One hash over several values, in argument order, for records whose equality compares every field.
template <class... T>
std::size_t hashValues(const T &...values) {
    std::size_t seed = 0;
    ((seed ^= std::hash<T>{}(values) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)), ...);
    return seed;
}

}  // namespace tolvan::protocol
