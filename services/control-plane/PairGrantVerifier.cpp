/*
 * Verifies a grant in stages: the token check under the grant audience comes first, then the
 * account, then the host. The first failing stage decides the outcome, and the account id is
 * returned only on success.
 */
#include "PairGrantVerifier.h"

#include "core/JsonWebToken.h"

namespace tolvan::controlplane {

PairGrantVerifier::PairGrantVerifier(std::string issuer) : m_tokens(std::move(issuer), std::string(kAudience)) {}

PairGrantVerifier::Result PairGrantVerifier::verify(std::string_view grant, const IdentityKeySet &keys,
                                                    std::int64_t now, const std::optional<std::string> &requestAccount,
                                                    const protocol::Uuid &hostId) const {
    const auto result = m_tokens.verify(grant, keys, now);
    if (result.outcome == AccountTokenVerifier::Outcome::Expired) return {Outcome::Expired, {}};
    if (result.outcome != AccountTokenVerifier::Outcome::Valid) return {Outcome::Invalid, {}};
    // Skipped when the request named no account; the caller then relies on the returned id.
    if (requestAccount && result.identity->userId != *requestAccount) return {Outcome::OtherAccount, {}};
    // The signature holds, so the claims are the ones the account service wrote.
    const auto read = protocol::JsonWebToken::read(grant);
    const auto host = read ? read->stringClaim("host") : std::nullopt;
    // A missing claim is an empty optional, which equals no string and so gives OtherHost.
    if (host != hostId.toLowerString()) return {Outcome::OtherHost, {}};
    return {Outcome::Valid, result.identity->userId};
}

}  // namespace tolvan::controlplane
