#include "AccessTokenVerifier.h"

#include "core/Base64Url.h"
#include "media/RoomLimits.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvan::mediaserver {
namespace {

constexpr std::int64_t kClockSkewSeconds = 60;

struct Parts {
    std::string_view header, payload, signature;
};

std::optional<Parts> splitToken(std::string_view token) {
    if (token.size() > protocol::RoomLimits::maxTokenLength) return std::nullopt;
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
    const auto parts = splitToken(token);
    if (!parts) return {Outcome::Malformed, {}};
    const auto header = decodeObject(parts->header);
    const auto claims = decodeObject(parts->payload);
    const auto signature = protocol::base64UrlDecode(parts->signature);
    if (!header || !claims || !signature) return {Outcome::Malformed, {}};
    // Only HS256: "none" and every other algorithm are refused before any key is looked at.
    if (stringMember(*header, "alg") != "HS256") return {Outcome::Malformed, {}};

    const auto issuer = stringMember(*claims, "iss");
    if (!issuer) return {Outcome::Malformed, {}};
    const auto key = m_keys.find(*issuer);
    if (key == m_keys.end()) return {Outcome::UnknownKey, {}};

    const std::string_view signingInput = token.substr(0, parts->header.size() + 1 + parts->payload.size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key->second.data(), static_cast<int>(key->second.size()),
              reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size(), mac, &length) ||
        signature->size() != length || CRYPTO_memcmp(mac, signature->data(), length) != 0) {
        return {Outcome::BadSignature, {}};
    }

    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer()) return {Outcome::Malformed, {}};
    if (now >= exp->get<std::int64_t>()) return {Outcome::Expired, {}};
    if (const auto nbf = claims->find("nbf"); nbf != claims->end()) {
        if (!nbf->is_number_integer()) return {Outcome::Malformed, {}};
        if (nbf->get<std::int64_t>() > now + kClockSkewSeconds) return {Outcome::NotYetValid, {}};
    }

    const auto subject = stringMember(*claims, "sub");
    if (!subject || subject->empty() || subject->size() > protocol::RoomLimits::maxIdentityLength) {
        return {Outcome::Malformed, {}};
    }
    const auto video = claims->find("video");
    if (video == claims->end() || !video->is_object()) return {Outcome::NoRoomGrant, {}};
    const auto room = stringMember(*video, "room");
    if (!room || room->empty() || room->size() > protocol::RoomLimits::maxIdentityLength || !flag(*video, "roomJoin")) {
        return {Outcome::NoRoomGrant, {}};
    }
    return {Outcome::Valid,
            AccessGrant{*subject, *room, flag(*video, "canPublish"), flag(*video, "canSubscribe"),
                        flag(*video, "canPublishData"), exp->get<std::int64_t>()}};
}

}  // namespace tolvan::mediaserver
