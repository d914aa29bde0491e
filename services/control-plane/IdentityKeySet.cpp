/*
 * Turns a JSON key set into OpenSSL public keys indexed by key id. parse() filters the entries and
 * passes each candidate to rsaKey(), which builds the key from its modulus and exponent. An
 * unsuitable entry is dropped without failing the rest, but a set left with no keys is refused.
 */
#include "IdentityKeySet.h"

#include "core/Base64Url.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace tolvan::controlplane {
namespace {

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Decodes a base64url string as a big-endian unsigned integer; null when the member is missing,
// not a string, undecodable or empty.
BigNumber bigNumber(const nlohmann::json &member) {
    if (!member.is_string()) return {nullptr, BN_free};
    const auto bytes = protocol::base64UrlDecode(member.get<std::string>());
    if (!bytes || bytes->empty()) return {nullptr, BN_free};
    return {BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes->data()), static_cast<int>(bytes->size()), nullptr),
            BN_free};
}

std::shared_ptr<EVP_PKEY> rsaKey(const nlohmann::json &jwk) {
    const auto n = bigNumber(jwk.value("n", nlohmann::json()));
    const auto e = bigNumber(jwk.value("e", nlohmann::json()));
    if (!n || !e) return nullptr;
    // The builder refers to n and e rather than copying them, so both must live until
    // OSSL_PARAM_BLD_to_param() has run.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    // Counts the bits of the modulus: a 1024-bit key is dropped, one of exactly 2048 is kept.
    if (EVP_PKEY_get_bits(owned.get()) < 2048) return nullptr;
    return owned;
}

}  // namespace

std::optional<IdentityKeySet> IdentityKeySet::parse(std::string_view document) {
    // With exceptions off, malformed text gives a discarded value, which fails the is_object()
    // test.
    const auto json = nlohmann::json::parse(document, nullptr, false);
    if (!json.is_object() || !json.contains("keys") || !json["keys"].is_array()) return std::nullopt;
    IdentityKeySet set;
    for (const auto &jwk : json["keys"]) {
        // The null default makes a missing "kty" compare unequal instead of throwing.
        if (!jwk.is_object() || jwk.value("kty", nlohmann::json()) != "RSA") continue;
        const auto kid = jwk.value("kid", nlohmann::json());
        if (!kid.is_string()) continue;
        if (jwk.contains("alg") && jwk["alg"] != "RS256") continue;
        if (jwk.contains("use") && jwk["use"] != "sig") continue;
        // emplace() keeps the first key when two entries share a "kid".
        if (auto key = rsaKey(jwk)) set.m_keys.emplace(kid.get<std::string>(), std::move(key));
    }
    if (set.m_keys.empty()) return std::nullopt;
    return set;
}

// The pointer is borrowed from the set; null when the id is unknown.
const EVP_PKEY *IdentityKeySet::find(std::string_view keyId) const {
    const auto it = m_keys.find(keyId);
    return it == m_keys.end() ? nullptr : it->second.get();
}

}  // namespace tolvan::controlplane
