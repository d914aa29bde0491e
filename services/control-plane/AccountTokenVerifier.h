#pragma once
#include "IdentityKeySet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::controlplane {

// The account a verified token speaks for.
struct AccountIdentity {
    std::string userId;  // the token's subject
};

// Checks identity-service ID tokens: an RS256 signature by a published key (named by "kid"),
// "exp" in the future, "iat" and "nbf" not in the future, "iss" and "aud" as configured, and a
// non-empty subject. Pure; the key set is handed in.
class AccountTokenVerifier {
public:
    enum class Outcome { Valid, Malformed, UnknownKey, BadSignature, Expired, NotYetValid, WrongIssuer, WrongAudience };
    struct Result {
        Outcome outcome;
        std::optional<AccountIdentity> identity;  // set only when Valid
        std::int64_t expiresAt = 0;               // Unix seconds, when Valid
    };

    AccountTokenVerifier(std::string issuer, std::string audience);

    // The unverified key id of a token's header, or none when the header cannot be read.
    static std::optional<std::string> keyIdOf(std::string_view token);

    Result verify(std::string_view token, const IdentityKeySet &keys, std::int64_t nowUnixSeconds) const;

private:
    std::string m_issuer;
    std::string m_audience;
};

}  // namespace tolvan::controlplane
