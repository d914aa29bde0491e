/*
 * Checks a signed JSON Web Token against a key set and one expected issuer and audience, yielding
 * the user id and expiry. keyIdOf runs first, so the caller can obtain the key the token names.
 * verify then checks the signature before it reads any claim, and the first failing check decides
 * the outcome.
 */
#include "AccountTokenVerifier.h"

#include "core/JsonWebToken.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

namespace tolvan::controlplane {
namespace {

constexpr std::int64_t kClockSkewSeconds = 60;
constexpr std::size_t kMaxTokenBytes = 8 * 1024;
constexpr std::size_t kMaxUserIdBytes = 128;

bool verifySignature(const EVP_PKEY *key, std::string_view signingInput, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY *>(key)) != 1) return false;
    // A mismatch gives 0 and some errors give a negative value, so only an exact 1 counts as
    // verified.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size()) == 1;
}

// A NumericDate claim: an integer number of seconds. None when absent; false in `ok` when of another type.
std::optional<std::int64_t> dateClaim(const nlohmann::json &claims, const char *name, bool &ok) {
    const auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    // A quoted number or a fraction such as 1.5 clears `ok`. Nothing here sets it back to true, so
    // one flag can cover several claims.
    if (!it->is_number_integer()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

}  // namespace

AccountTokenVerifier::AccountTokenVerifier(std::string issuer, std::string audience)
    : m_issuer(std::move(issuer)), m_audience(std::move(audience)) {}

std::optional<std::string> AccountTokenVerifier::keyIdOf(std::string_view token) {
    // The limit is applied before parsing, so an oversized token costs no decoding: 8192 bytes
    // pass, 8193 do not.
    if (token.size() > kMaxTokenBytes) return std::nullopt;
    return protocol::JsonWebToken::keyIdOf(token);
}

AccountTokenVerifier::Result AccountTokenVerifier::verify(std::string_view token, const IdentityKeySet &keys,
                                                          std::int64_t now) const {
    if (token.size() > kMaxTokenBytes) return {Outcome::Malformed, {}};
    const auto read = protocol::JsonWebToken::read(token);
    // The algorithm is fixed: a token that names another ("none", HS256) is refused outright.
    if (!read || read->algorithm != "RS256" || !read->keyId) return {Outcome::Malformed, {}};
    // The key id is still unverified here; it only selects among the keys in the set.
    const EVP_PKEY *key = keys.find(*read->keyId);
    if (!key) return {Outcome::UnknownKey, {}};
    if (!verifySignature(key, read->signingInput, read->signature)) return {Outcome::BadSignature, {}};

    const auto &claims = read->claims;
    bool ok = true;
    const auto exp = dateClaim(claims, "exp", ok);
    const auto iat = dateClaim(claims, "iat", ok);
    const auto nbf = dateClaim(claims, "nbf", ok);
    if (!ok || !exp) return {Outcome::Malformed, {}};
    if (*exp <= now) return {Outcome::Expired, {}};
    // Only the start dates get the 60 seconds of leeway. With now at 1000, an iat of 1060 passes
    // and 1061 is refused, while an exp of 1000 has already expired.
    if ((iat && *iat > now + kClockSkewSeconds) || (nbf && *nbf > now + kClockSkewSeconds)) {
        return {Outcome::NotYetValid, {}};
    }
    const auto iss = claims.find("iss");
    // A claim of another JSON type compares unequal to the string, so it is refused here without a
    // separate type check.
    if (iss == claims.end() || *iss != m_issuer) return {Outcome::WrongIssuer, {}};
    const auto aud = claims.find("aud");
    if (aud == claims.end() || *aud != m_audience) return {Outcome::WrongAudience, {}};
    const auto sub = claims.find("sub");
    // is_string must come first, because get throws on any other type.
    if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty() ||
        sub->get<std::string>().size() > kMaxUserIdBytes) {
        return {Outcome::Malformed, {}};
    }
    return {Outcome::Valid, AccountIdentity{sub->get<std::string>()}, *exp};
}

}  // namespace tolvan::controlplane
