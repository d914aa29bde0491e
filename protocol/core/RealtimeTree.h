#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::protocol {

// The segments of a path ("a/b/c", leading, trailing and doubled slashes ignored); none when a
// segment holds a character keys may not hold (".", "#", "$", "[", "]", control characters) or
// has more than 768 bytes.
std::optional<std::vector<std::string>> splitPath(std::string_view path);

// A value of the realtime database: null (absent), booleans, integers and floating-point
// numbers kept apart, text, and objects of these.
using RealtimeValue = nlohmann::json;

// The value below `value` at `path`; none when there is none there.
const RealtimeValue *valueAt(const RealtimeValue &value, const std::vector<std::string> &path);

// A JSON tree as the realtime database keeps it: setting null removes, and objects left empty vanish.
class RealtimeTree {
public:
    const RealtimeValue &root() const { return m_root; }
    // The value at `path`, null when absent.
    RealtimeValue at(const std::vector<std::string> &path) const;
    void set(const std::vector<std::string> &path, const RealtimeValue &value);
    // Each key of `children` (itself a path below `path`) is set in turn.
    void update(const std::vector<std::string> &path, const RealtimeValue &children);

private:
    RealtimeValue m_root;
};

// Whether the JSON text nests objects and arrays at most `maxDepth` deep (strings are skipped),
// checked before parsing: the tree's operations recurse once per level.
bool nestsAtMost(std::string_view json, std::size_t maxDepth);

// `value` with nulls and empty objects removed, as the database would store it.
RealtimeValue normalized(const RealtimeValue &value);

}  // namespace tolvan::protocol
