/*
 * Keeps a JSON tree free of null members and empty objects. A set first strips the new value with
 * normalized, walks down to the parent of the last segment, then writes or erases there and prunes
 * upwards. Paths reach the tree already split; update splits its own keys with splitPath and
 * passes each pair to set.
 */
#include "core/RealtimeTree.h"

namespace tolvan::protocol {

std::optional<std::vector<std::string>> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto segment = path.substr(at, end - at);
        if (!segment.empty()) {
            if (segment.size() > 768) return std::nullopt;
            for (const char c : segment) {
                // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would
                // fall below 0x20, so the control character test needs the unsigned value.
                const auto u = static_cast<unsigned char>(c);
                if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || u < 0x20 || u == 0x7f) {
                    return std::nullopt;
                }
            }
            segments.emplace_back(segment);
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return segments;
}

bool nestsAtMost(std::string_view json, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        // Brackets inside strings do not count. The character after a backslash is passed over, so
        // an escaped quote does not end the string.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The text "[[1]]" reaches depth 2, so it passes with a maxDepth of 2 and fails with
            // 1.
            if (++depth > maxDepth) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Works from the leaves up, so an object whose members all vanish vanishes too:
// {"a":null,"b":{"c":{}}} becomes null. Arrays are returned as they are, nulls inside included.
RealtimeValue normalized(const RealtimeValue &value) {
    if (!value.is_object()) return value;
    RealtimeValue out = RealtimeValue::object();
    for (const auto &[key, child] : value.items()) {
        auto kept = normalized(child);
        if (!kept.is_null()) out[key] = std::move(kept);
    }
    return out.empty() ? RealtimeValue() : out;
}

// The result points into `value` and is valid only while that tree is unchanged. An empty path
// gives `value` itself; arrays are not entered.
const RealtimeValue *valueAt(const RealtimeValue &value, const std::vector<std::string> &path) {
    const RealtimeValue *node = &value;
    for (const auto &segment : path) {
        if (!node->is_object()) return nullptr;
        const auto found = node->find(segment);
        if (found == node->end()) return nullptr;
        node = &*found;
    }
    return node;
}

RealtimeValue RealtimeTree::at(const std::vector<std::string> &path) const {
    const auto *found = valueAt(m_root, path);
    return found ? *found : RealtimeValue();
}

void RealtimeTree::set(const std::vector<std::string> &path, const RealtimeValue &value) {
    // This copy is made before the tree changes, so `value` may itself be part of the tree.
    const RealtimeValue stored = normalized(value);
    if (path.empty()) {
        m_root = stored;
        return;
    }
    std::vector<RealtimeValue *> chain{&m_root};  // chain[i + 1] is the child path[i] of chain[i]
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        RealtimeValue &node = *chain.back();
        if (stored.is_null()) {
            if (!node.is_object()) return;  // nothing there to remove
            const auto found = node.find(path[i]);
            if (found == node.end()) return;
            chain.push_back(&*found);
        } else {
            // A plain value in the way is replaced by an object: setting a/b to 1 where a is 5
            // leaves {"a":{"b":1}}. A missing child starts as null and becomes an object on the
            // next step.
            if (!node.is_object()) node = RealtimeValue::object();
            chain.push_back(&node[path[i]]);
        }
    }
    RealtimeValue &parent = *chain.back();
    if (!stored.is_null()) {
        if (!parent.is_object()) parent = RealtimeValue::object();
        parent[path.back()] = stored;
        return;
    }
    if (!parent.is_object()) return;
    parent.erase(path.back());
    // Objects left empty vanish, up to the root.
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
        // Removing a/b/c from {"a":{"b":{"c":1}}} empties b, then a, and each is erased from its
        // parent. The first object that still has members ends the climb.
        if (!chain[i]->empty()) break;
        chain[i - 1]->erase(path[i - 1]);
    }
    if (m_root.is_object() && m_root.empty()) m_root = RealtimeValue();
}

// A null child removes its path, and a key that cannot be split is skipped while the others still
// apply. A key without segments, such as "/", replaces the value at `path` itself.
void RealtimeTree::update(const std::vector<std::string> &path, const RealtimeValue &children) {
    if (!children.is_object()) return;
    for (const auto &[key, child] : children.items()) {
        auto full = path;
        const auto relative = splitPath(key);
        if (!relative) continue;
        full.insert(full.end(), relative->begin(), relative->end());
        set(full, child);
    }
}

}  // namespace tolvan::protocol
