#pragma once
#include "realtimedb/RealtimeDatabase.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::realtimedb {

// The segments of a path ("a/b/c", leading, trailing and doubled slashes ignored); none when a
// segment holds a character keys may not hold (".", "#", "$", "[", "]", control characters) or
// has more than 768 bytes.
std::optional<std::vector<std::string>> splitPath(std::string_view path);

// A JSON tree as the database keeps it: setting null removes, and objects left empty vanish.
class RealtimeTree {
public:
    const Value &root() const { return m_root; }
    // The value at `path`, null when absent.
    Value at(const std::vector<std::string> &path) const;
    void set(const std::vector<std::string> &path, const Value &value);
    // Each key of `children` (itself a path below `path`) is set in turn.
    void update(const std::vector<std::string> &path, const Value &children);

private:
    Value m_root;
};

// `value` with nulls and empty objects removed, as the database would store it.
Value normalized(const Value &value);

}  // namespace tolvan::realtimedb
