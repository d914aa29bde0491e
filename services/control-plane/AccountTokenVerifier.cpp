#include "AccountTokenVerifier.h"

#include "core/Base64Url.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

namespace tolvan::controlplane {
namespace {

constexpr std::int64_t kClockSkewSeconds = 60;
constexpr std::size_t kMaxTokenBytes = 8 * 1024;
constexpr std::size_t kMaxUserIdBytes = 128;

struct Parts {
    std::string_view header, payload, signature;
};

std::optional<Parts> splitToken(std::string_view token) {
    if (token.size() > kMaxTokenBytes) return std::nullopt;
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

std::optional<nlohmann::json> decodeObject(std::string_view part) {
    const auto bytes = protocol::base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

bool verifySignature(const EVP_PKEY *key, std::string_view signingInput, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY *>(key)) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size()) == 1;
}

// A NumericDate claim: an integer number of seconds. None when absent; false in `ok` when of another type.
std::optional<std::int64_t> dateClaim(const nlohmann::json &claims, const char *name, bool &ok) {
    const auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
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
    const auto parts = splitToken(token);
    if (!parts) return std::nullopt;
    const auto header = decodeObject(parts->header);
    if (!header) return std::nullopt;
    const auto kid = header->find("kid");
    if (kid == header->end() || !kid->is_string()) return std::nullopt;
    return kid->get<std::string>();
}

AccountTokenVerifier::Result AccountTokenVerifier::verify(std::string_view token, const IdentityKeySet &keys,
                                                          std::int64_t now) const {
    const auto parts = splitToken(token);
    if (!parts) return {Outcome::Malformed, {}};
    const auto header = decodeObject(parts->header);
    const auto claims = decodeObject(parts->payload);
    const auto signature = protocol::base64UrlDecode(parts->signature);
    if (!header || !claims || !signature) return {Outcome::Malformed, {}};

    // The algorithm is fixed: a token that names another ("none", HS256) is refused outright.
    const auto alg = header->find("alg");
    const auto kid = header->find("kid");
    if (alg == header->end() || *alg != "RS256" || kid == header->end() || !kid->is_string()) {
        return {Outcome::Malformed, {}};
    }
    const EVP_PKEY *key = keys.find(kid->get<std::string>());
    if (!key) return {Outcome::UnknownKey, {}};
    const std::string_view signingInput = token.substr(0, parts->header.size() + 1 + parts->payload.size());
    if (!verifySignature(key, signingInput, *signature)) return {Outcome::BadSignature, {}};

    bool ok = true;
    const auto exp = dateClaim(*claims, "exp", ok);
    const auto iat = dateClaim(*claims, "iat", ok);
    const auto nbf = dateClaim(*claims, "nbf", ok);
    if (!ok || !exp) return {Outcome::Malformed, {}};
    if (*exp <= now) return {Outcome::Expired, {}};
    if ((iat && *iat > now + kClockSkewSeconds) || (nbf && *nbf > now + kClockSkewSeconds)) {
        return {Outcome::NotYetValid, {}};
    }
    const auto iss = claims->find("iss");
    if (iss == claims->end() || *iss != m_issuer) return {Outcome::WrongIssuer, {}};
    const auto aud = claims->find("aud");
    if (aud == claims->end() || *aud != m_audience) return {Outcome::WrongAudience, {}};
    const auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->is_string() || sub->get<std::string>().empty() ||
        sub->get<std::string>().size() > kMaxUserIdBytes) {
        return {Outcome::Malformed, {}};
    }
    return {Outcome::Valid, AccountIdentity{sub->get<std::string>()}, *exp};
}

}  // namespace tolvan::controlplane
