#pragma once
#include "core/JsonCodec.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// The parts of a JSON web token in its compact form (RFC 7515): three base64url parts without
// padding, a header and a claims set that are JSON objects, and a signature. read() checks the
// form only, never the signature: that is the verifier's, over `signingInput`. It never throws;
// anything that is not such a token, however malformed, reads as none.
struct JsonWebToken {
    static constexpr std::size_t kMaxBytes = 16 * 1024;

    Json header;              // an object with a string "alg"
    Json claims;              // an object
    std::string algorithm;    // the header's "alg"
    std::optional<std::string> keyId;  // the header's "kid", when it has one (a string)
    std::string signingInput;  // the first two parts with the dot between them
    std::string signature;     // the decoded bytes of the third part

    static std::optional<JsonWebToken> read(std::string_view token) noexcept;
    // The header's "kid" alone, unverified, for choosing the key before the whole token is read:
    // none when the token does not have three parts or its header is not an object with a string
    // "kid". The claims and the signature are not looked at.
    static std::optional<std::string> keyIdOf(std::string_view token) noexcept;

    // A claim of the claims set: none when it is absent or of another type.
    std::optional<std::string> stringClaim(std::string_view name) const;
    std::optional<std::int64_t> integerClaim(std::string_view name) const;
    std::optional<bool> booleanClaim(std::string_view name) const;
};

}  // namespace tolvan::protocol
