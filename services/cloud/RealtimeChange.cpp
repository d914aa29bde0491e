#include "RealtimeChange.h"

#include <algorithm>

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

// The value below `value` at `path`; null when there is none.
RealtimeValue at(const RealtimeValue &value, const Path &path) {
    const auto *found = protocol::valueAt(value, path);
    return found ? *found : RealtimeValue();
}

}  // namespace

std::string realtimeEventFromText(const char *type, const Path &path, std::string_view dataText) {
    const auto pathText = RealtimeValue(joined(path, "/")).dump(-1, ' ', false, RealtimeValue::error_handler_t::replace);
    std::string event;
    event.reserve(dataText.size() + pathText.size() + 40);
    event.append("event: ").append(type).append("\ndata: {\"path\":").append(pathText).append(",\"data\":");
    event.append(dataText).append("}\n\n");
    return event;
}

std::string realtimeEventText(const char *type, const Path &path, const RealtimeValue &data) {
    return realtimeEventFromText(type, path, data.dump(-1, ' ', false, RealtimeValue::error_handler_t::replace));
}

RealtimeChange RealtimeChange::put(Path path, const RealtimeValue &data) {
    return {Kind::put, std::move(path), protocol::normalized(data)};
}

RealtimeChange RealtimeChange::patch(Path path, RealtimeValue children) {
    return {Kind::patch, std::move(path), std::move(children)};
}

std::vector<std::string> RealtimeChange::eventsFor(const Path &watched) const {
    // At or below the watched place: the change as it is, where it happened.
    if (startsWith(path, watched)) {
        const Path relative = after(path, watched.size());
        if (kind == Kind::put) return {realtimeEventText("put", relative, data)};
        return {realtimeEventText("patch", relative, data)};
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
