#include "PairGrantVerifier.h"

#include "core/Base64Url.h"

#include <nlohmann/json.hpp>

namespace tolvan::controlplane {

PairGrantVerifier::PairGrantVerifier(std::string issuer) : m_tokens(std::move(issuer), std::string(kAudience)) {}

PairGrantVerifier::Result PairGrantVerifier::verify(std::string_view grant, const IdentityKeySet &keys,
                                                    std::int64_t now, const std::optional<std::string> &requestAccount,
                                                    const protocol::Uuid &hostId) const {
    const auto result = m_tokens.verify(grant, keys, now);
    if (result.outcome == AccountTokenVerifier::Outcome::Expired) return {Outcome::Expired, {}};
    if (result.outcome != AccountTokenVerifier::Outcome::Valid) return {Outcome::Invalid, {}};
    if (requestAccount && result.identity->userId != *requestAccount) return {Outcome::OtherAccount, {}};
    // The signature holds, so the payload is the one the account service wrote.
    const auto first = grant.find('.');
    const auto payload = protocol::base64UrlDecode(grant.substr(first + 1, grant.rfind('.') - first - 1));
    const auto claims = payload ? nlohmann::json::parse(*payload, nullptr, false) : nlohmann::json();
    const auto host = claims.is_object() ? claims.find("host") : claims.end();
    if (host == claims.end() || !host->is_string() || *host != hostId.toLowerString()) return {Outcome::OtherHost, {}};
    return {Outcome::Valid, result.identity->userId};
}

}  // namespace tolvan::controlplane
