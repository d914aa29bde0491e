#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::mediaserver {

// What a valid access token lets its holder do: join one room under one identity.
struct AccessGrant {
    std::string identity;  // "sub"
    std::string room;
    bool canPublish = false;
    bool canSubscribe = false;
    bool canPublishData = false;
    std::int64_t expiresAt = 0;  // Unix seconds
};

// Checks room access tokens: HS256 JSON web tokens whose "iss" names a key of the key file and
// whose signature is by that key's secret, with "exp" in the future, "nbf" (when present) not in
// the future (up to a minute of clock skew), a non-empty "sub", and a "video" grant with a room
// and "roomJoin" true. Grants that are absent or not booleans count as not given. Pure.
class AccessTokenVerifier {
public:
    enum class Outcome { Valid, Malformed, UnknownKey, BadSignature, Expired, NotYetValid, NoRoomGrant };
    struct Result {
        Outcome outcome;
        std::optional<AccessGrant> grant;  // set only when Valid
    };

    explicit AccessTokenVerifier(std::map<std::string, std::string> keys);

    Result verify(std::string_view token, std::int64_t nowUnixSeconds) const;

private:
    std::map<std::string, std::string> m_keys;  // API key -> secret
};

}  // namespace tolvan::mediaserver
