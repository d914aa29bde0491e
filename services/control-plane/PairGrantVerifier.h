#pragma once
#include "AccountTokenVerifier.h"
#include "core/Uuid.h"

#include <cstdint>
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

    explicit PairGrantVerifier(std::string issuer);

    // Valid only when the grant is for `accountUserId`, the account of the request's own token,
    // and for `hostId`, the host the session is asked of.
    Outcome verify(std::string_view grant, const IdentityKeySet &keys, std::int64_t nowUnixSeconds,
                   const std::string &accountUserId, const protocol::Uuid &hostId) const;

private:
    AccountTokenVerifier m_tokens;
};

}  // namespace tolvan::controlplane
