#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::mediaserver::testing {

inline constexpr const char *kApiKey = "tk_test0123456789";
inline constexpr const char *kApiSecret = "media-secret-for-tests";

// The claims of a room access token as a test wants them, good ones by default. Times are
// offsets from now in seconds.
struct TokenClaims {
    std::string identity = "client-1";
    std::string room = "session-1";
    bool canPublish = true;
    bool canSubscribe = true;
    bool canPublishData = true;
    bool roomJoin = true;
    bool withVideoGrant = true;
    std::int64_t notBefore = 0;
    std::int64_t expiresIn = 3600;
    std::string algorithm = "HS256";
    std::string key = kApiKey;
    std::string secret = kApiSecret;
    std::optional<std::int64_t> now;  // Unix seconds; none for the system's time
};

// An HS256 JSON web token with these claims, signed with `secret`.
std::string signToken(const TokenClaims &claims);
// The key file line for the test key.
std::string keyFileText();

}  // namespace tolvan::mediaserver::testing
