#pragma once
#include "realtimedb/RealtimeDatabase.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::tunnel {

// One signalling document: its id and its fields as the database holds them.
struct DirectSignalDocument {
    std::string id;
    realtimedb::Value fields;  // an object

    // The text under `key`, if it is text.
    std::optional<std::string> string(const std::string &key) const;
    // The instant that many milliseconds after 1970 when the value under `key` is a number.
    std::optional<std::chrono::system_clock::time_point> date(const std::string &key) const;
    // The candidate entries under `key`: the values of an object whose values are all objects,
    // or a list of objects; else none.
    std::vector<realtimedb::Value> candidates(const std::string &key) const;

    friend bool operator==(const DirectSignalDocument &, const DirectSignalDocument &) = default;
};

}  // namespace tolvan::tunnel
