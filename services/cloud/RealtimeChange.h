#pragma once
#include "core/RealtimeTree.h"

#include <string>
#include <string_view>
#include <vector>

namespace tolvan::cloud {

// One write to the realtime database as its event streams hear of it: a value put at a path
// (null removes it) or a multi-path update of children below a path. A stream is told only of a
// change at, above or below the place it watches, and only what the change itself holds: the
// streams beside it, and their trees, are never looked at.
struct RealtimeChange {
    enum class Kind { put, patch };

    // `data` of a put is kept as the database stores it (nulls and empty objects gone); the
    // children of a patch are kept as sent, keyed by paths relative to `path`.
    static RealtimeChange put(std::vector<std::string> path, protocol::RealtimeValue data);
    static RealtimeChange patch(std::vector<std::string> path, protocol::RealtimeValue children);

    // The server-sent events, in order, that a stream watching `watched` receives; none when the
    // change lies beside it.
    std::vector<std::string> eventsFor(const std::vector<std::string> &watched) const;

    Kind kind = Kind::put;
    std::vector<std::string> path;
    protocol::RealtimeValue data;
    std::string dataText;  // `data` as the database's text, made once for all who send or store it
};

// The text of one event of the database's streaming protocol: "put" or "patch" of `data` at
// `path` relative to the watched place.
std::string realtimeEventText(const char *type, const std::vector<std::string> &path,
                              const protocol::RealtimeValue &data);
// The same with `data` given as its JSON text.
std::string realtimeEventFromText(const char *type, const std::vector<std::string> &path, std::string_view dataText);

}  // namespace tolvan::cloud
