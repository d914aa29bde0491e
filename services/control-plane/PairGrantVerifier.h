#pragma once
#include "AccountTokenVerifier.h"
#include "core/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::controlplane {

// Checks a pairing grant: a JSON web token that the account service signs with the identity
// service's published key for one controller account ("sub") and one host ("host", its device id
// in lower case), with the audience "tolvan-remote-pair-grant" and a lifetime of a few minutes.
// Its audience keeps it apart from ID tokens: neither is accepted in place of the other. Pure;
// the key set is handed in.
class PairGrantVerifier {
public:
    static constexpr std::string_view kAudience = "tolvan-remote-pair-grant";

    enum class Outcome { Valid, Invalid, Expired, OtherAccount, OtherHost };
    struct Result {
        Outcome outcome = Outcome::Invalid;
        std::string accountUserId;  // the grant's account ("sub"), when valid
    };

    explicit PairGrantVerifier(std::string issuer);

    // Valid only when the grant is for `hostId`, the host the session is asked of, and, when the
    // request carries an account token, for `requestAccount`, that token's account. Without a
    // token the grant alone names the caller.
    Result verify(std::string_view grant, const IdentityKeySet &keys, std::int64_t nowUnixSeconds,
                  const std::optional<std::string> &requestAccount, const protocol::Uuid &hostId) const;

private:
    AccountTokenVerifier m_tokens;
};

}  // namespace tolvan::controlplane
