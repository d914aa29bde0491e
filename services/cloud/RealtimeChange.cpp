#include "RealtimeChange.h"

#include <algorithm>
#include <iterator>

namespace tolvan::cloud {
namespace {

using protocol::RealtimeValue;
using Path = std::vector<std::string>;

// Whether `prefix` is `path` or lies above it.
bool startsWith(const Path &path, const Path &prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path after(const Path &path, std::size_t count) {
    return Path(path.begin() + static_cast<std::ptrdiff_t>(count), path.end());
}

std::string joined(const Path &path, const char *lead) {
    std::string out = lead;
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "/" : "") + path[i];
    return out;
}

std::string textOf(const RealtimeValue &value) { return value.dump(-1, ' ', false, RealtimeValue::error_handler_t::replace); }

// Removes nulls and the objects they leave empty, as the database stores a value (in place, so
// that a large value is not copied).
void normalize(RealtimeValue &value) {
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end();) {
        normalize(*it);
        it = it->is_null() ? value.erase(it) : std::next(it);
    }
    if (value.empty()) value = nullptr;
}

// The value below `value` at `path`; null when there is none.
RealtimeValue at(const RealtimeValue &value, const Path &path) {
    const auto *found = protocol::valueAt(value, path);
    return found ? *found : RealtimeValue();
}

}  // namespace

std::string realtimeEventFromText(const char *type, const Path &path, std::string_view dataText) {
    const auto pathText = textOf(joined(path, "/"));
    std::string event;
    event.reserve(dataText.size() + pathText.size() + 40);
    event.append("event: ").append(type).append("\ndata: {\"path\":").append(pathText).append(",\"data\":");
    event.append(dataText).append("}\n\n");
    return event;
}

std::string realtimeEventText(const char *type, const Path &path, const RealtimeValue &data) {
    return realtimeEventFromText(type, path, textOf(data));
}

RealtimeChange RealtimeChange::put(Path path, RealtimeValue data) {
    normalize(data);
    auto text = textOf(data);
    return {Kind::put, std::move(path), std::move(data), std::move(text)};
}

RealtimeChange RealtimeChange::patch(Path path, RealtimeValue children) {
    auto text = textOf(children);
    return {Kind::patch, std::move(path), std::move(children), std::move(text)};
}

std::vector<std::string> RealtimeChange::eventsFor(const Path &watched) const {
    // At or below the watched place: the change as it is, where it happened.
    if (startsWith(path, watched)) {
        return {realtimeEventFromText(kind == Kind::put ? "put" : "patch", after(path, watched.size()), dataText)};
    }
    if (!startsWith(watched, path)) return {};
    // Above it: what the change holds for the watched place.
    const Path inside = after(watched, path.size());
    if (kind == Kind::put) return {realtimeEventText("put", {}, at(data, inside))};
    std::vector<std::string> events;
    RealtimeValue children = RealtimeValue::object();  // updates below the watched place, in a row
    const auto flush = [&] {
        if (!children.empty()) events.push_back(realtimeEventText("patch", {}, children));
        children = RealtimeValue::object();
    };
    for (const auto &[key, value] : data.items()) {
        const auto segments = protocol::splitPath(key);
        if (!segments || segments->empty()) continue;
        if (startsWith(inside, *segments)) {  // replaces the watched place or what holds it
            flush();
            events.push_back(realtimeEventText("put", {}, at(protocol::normalized(value), after(inside, segments->size()))));
        } else if (startsWith(*segments, inside)) {
            children[joined(after(*segments, inside.size()), "")] = value;
        }
    }
    flush();
    return events;
}

}  // namespace tolvan::cloud
