#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvan::cloud {

// Whether the realtime database takes `key` as the name of a child: not empty, at most 768
// bytes, and without ".", "$", "#", "[", "]", "/" or control characters.
bool isDatabaseKey(std::string_view key);

// Where a key begins in a JSON text: line and column (of characters), both from 1.
struct KeyPlace {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const KeyPlace &, const KeyPlace &) = default;
};

// The place of the first key, in the order of the text, of `json` (well-formed JSON) that the
// database does not take; none when it takes them all. With `topKeysArePaths` the keys of the
// outermost object are the paths of a multi-path update and are left to the caller.
std::optional<KeyPlace> refusedKeyPlace(std::string_view json, bool topKeysArePaths);

}  // namespace tolvan::cloud
