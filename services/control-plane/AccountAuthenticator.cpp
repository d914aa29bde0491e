/*
 * Decides whether a request's account token is accepted, and answers with the account or an HTTP
 * refusal. A token found in m_verified is answered from memory. Otherwise its key id goes to
 * m_keys, whose callback runs check, which verifies the token and remembers it if valid.
 */
#include "AccountAuthenticator.h"

namespace tolvan::controlplane {
namespace {

constexpr std::size_t kMaxRemembered = 1024;

AccountAuthenticator::Outcome refusal(int status, const char *reason) { return {std::nullopt, status, reason}; }

}  // namespace

void AccountAuthenticator::authenticate(const std::optional<std::string> &token, Done done) {
    if (!token || token->empty()) return done(refusal(401, "An account token is required."));
    const std::int64_t now = m_clock.nowMs() / 1000;
    if (const auto it = m_verified.find(*token); it != m_verified.end()) {
        if (it->second.expiresAt > now) return done({it->second.account, 0, {}});
        m_verified.erase(it);
        return done(refusal(401, "The account token has expired."));
    }
    const auto keyId = AccountTokenVerifier::keyIdOf(*token);
    if (!keyId) return done(refusal(401, "The account token is not valid."));
    // The token is copied because the caller's reference may be gone when the keys arrive.
    m_keys.whenKeyKnown(*keyId, [this, token = *token, done = std::move(done)](const IdentityKeySet *keys) {
        done(check(token, keys));
    });
}

AccountAuthenticator::Outcome AccountAuthenticator::check(const std::string &token, const IdentityKeySet *keys) {
    // No keys means the token was never judged, hence 503 and not 401.
    if (!keys) return refusal(503, "Account tokens cannot be verified right now.");
    // The clock is read again, since time may have passed during the key fetch.
    const auto result = m_verifier.verify(token, *keys, m_clock.nowMs() / 1000);
    switch (result.outcome) {
    case AccountTokenVerifier::Outcome::Valid:
        // At 1024 entries the whole map is dropped; forgotten tokens are simply verified again on
        // next use.
        if (m_verified.size() >= kMaxRemembered) m_verified.clear();
        m_verified.emplace(token, Verified{*result.identity, result.expiresAt});
        return {result.identity, 0, {}};
    case AccountTokenVerifier::Outcome::Expired:
        return refusal(401, "The account token has expired.");
    default:
        return refusal(401, "The account token is not valid.");
    }
}

}  // namespace tolvan::controlplane
