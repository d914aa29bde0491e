#pragma once
#include "realtimedb/RealtimeDatabase.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::webrtc {
struct IceCandidate;
}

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
    // A candidate entry ("sdp", "mid", "line") as a peer connection takes it: none without an
    // "sdp" text or with a "line" that is no whole number within a 32-bit index; a "mid" that is
    // no text is left out.
    static std::optional<webrtc::IceCandidate> iceCandidateOf(const realtimedb::Value &entry);
    // The entry of a connection's own candidate.
    static realtimedb::Value entryOf(const webrtc::IceCandidate &candidate);
    // An instant as the documents write it: milliseconds after 1970 (what date() reads).
    static double millisecondsSince1970(std::chrono::system_clock::time_point when);

    friend bool operator==(const DirectSignalDocument &, const DirectSignalDocument &) = default;
};

}  // namespace tolvan::tunnel
