#pragma once
#include "core/JsonCodec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tolvan::protocol::decodetest {

// Reads `text` as a T.
template <class T>
T decodeText(std::string_view text) {
    return decode<T>(parseJson(text), {});
}

// The error of reading `text` as a T, or none when it reads.
template <class T>
std::optional<DecodingError> decodeFailure(std::string_view text) {
    try {
        (void)decodeText<T>(text);
    } catch (const DecodingError &e) {
        return e;
    }
    return std::nullopt;
}

// One failing input, with the kind of failure and the path of the failing value.
struct FailureCase {
    const char *json;
    DecodingError::Kind kind;
    const char *path;
};

template <class T>
void expectFailures(std::initializer_list<FailureCase> cases) {
    for (const auto &c : cases) {
        const auto error = decodeFailure<T>(c.json);
        if (!error) {
            ADD_FAILURE() << "read without error: " << c.json;
            continue;
        }
        EXPECT_EQ(error->kind(), c.kind) << c.json << ": " << error->what();
        EXPECT_EQ(error->path(), c.path) << c.json << ": " << error->what();
    }
}

inline constexpr const char *kInvalidKeyCount = "Invalid number of keys found, expected one.";

}  // namespace tolvan::protocol::decodetest
