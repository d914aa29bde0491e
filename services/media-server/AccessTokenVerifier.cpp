#include "AccessTokenVerifier.h"

#include "core/JsonWebToken.h"
#include "media/RoomLimits.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvan::mediaserver {
namespace {

constexpr std::int64_t kClockSkewSeconds = 60;

std::optional<std::string> stringMember(const nlohmann::json &object, const char *name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool flag(const nlohmann::json &object, const char *name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

AccessTokenVerifier::AccessTokenVerifier(std::map<std::string, std::string> keys) : m_keys(std::move(keys)) {}

AccessTokenVerifier::Result AccessTokenVerifier::verify(std::string_view token, std::int64_t now) const {
    if (token.size() > protocol::RoomLimits::maxTokenLength) return {Outcome::Malformed, {}};
    const auto read = protocol::JsonWebToken::read(token);
    // Only HS256: "none" and every other algorithm are refused before any key is looked at.
    if (!read || read->algorithm != "HS256") return {Outcome::Malformed, {}};

    const auto &claims = read->claims;
    const auto issuer = stringMember(claims, "iss");
    if (!issuer) return {Outcome::Malformed, {}};
    const auto key = m_keys.find(*issuer);
    if (key == m_keys.end()) return {Outcome::UnknownKey, {}};

    const auto &signingInput = read->signingInput;
    const auto &signature = read->signature;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key->second.data(), static_cast<int>(key->second.size()),
              reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size(), mac, &length) ||
        signature.size() != length || CRYPTO_memcmp(mac, signature.data(), length) != 0) {
        return {Outcome::BadSignature, {}};
    }

    const auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number_integer()) return {Outcome::Malformed, {}};
    if (now >= exp->get<std::int64_t>()) return {Outcome::Expired, {}};
    if (const auto nbf = claims.find("nbf"); nbf != claims.end()) {
        if (!nbf->is_number_integer()) return {Outcome::Malformed, {}};
        if (nbf->get<std::int64_t>() > now + kClockSkewSeconds) return {Outcome::NotYetValid, {}};
    }

    const auto subject = stringMember(claims, "sub");
    if (!subject || subject->empty() || subject->size() > protocol::RoomLimits::maxIdentityLength) {
        return {Outcome::Malformed, {}};
    }
    const auto video = claims.find("video");
    if (video == claims.end() || !video->is_object()) return {Outcome::NoRoomGrant, {}};
    const auto room = stringMember(*video, "room");
    if (!room || room->empty() || room->size() > protocol::RoomLimits::maxIdentityLength || !flag(*video, "roomJoin")) {
        return {Outcome::NoRoomGrant, {}};
    }
    return {Outcome::Valid,
            AccessGrant{*subject, *room, flag(*video, "canPublish"), flag(*video, "canSubscribe"),
                        flag(*video, "canPublishData"), exp->get<std::int64_t>()}};
}

}  // namespace tolvan::mediaserver
