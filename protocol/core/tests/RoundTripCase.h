#pragma once
#include "core/JsonCodec.h"

#include <gtest/gtest.h>

namespace tolvan::protocol::roundtrip {

// One value with the JSON text it must be written as. The text must also read back to a value
// that writes the same text again.
struct RoundTripCase {
    const char *name;
    Json written;
    const char *json;
    Json (*reread)(const Json &);  // null for a type that is only written
};

template <class T>
Json reread(const Json &value) {
    return encode(decode<T>(value, {}));
}

template <class T>
RoundTripCase writesAndReads(const char *name, const T &value, const char *json) {
    return {name, encode(value), json, &reread<T>};
}

template <class T>
RoundTripCase writesOnly(const char *name, const T &value, const char *json) {
    return {name, encode(value), json, nullptr};
}

inline void expectRoundTrips(std::initializer_list<RoundTripCase> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Json expected = parseJson(c.json);
        // Compared as text, so that member order and number forms count too.
        EXPECT_EQ(dumpJson(c.written), dumpJson(expected));
        if (c.reread) {
            EXPECT_EQ(dumpJson(c.reread(expected)), dumpJson(expected));
        }
    }
}

}  // namespace tolvan::protocol::roundtrip
