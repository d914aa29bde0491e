/*
 * Builds a signed token in one pass: header and claims are serialised to JSON, base64url-encoded
 * and joined with a dot, and the HMAC of that text is appended as the third part.
 */
#include "MediaAccessToken.h"

#include "core/Base64Url.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tolvan::controlplane {

MediaAccessToken::MediaAccessToken(std::string apiKey, std::string apiSecret, std::chrono::seconds lifetime)
    : m_apiKey(std::move(apiKey)), m_apiSecret(std::move(apiSecret)), m_lifetime(lifetime) {}

std::string MediaAccessToken::sign(const MediaGrant &grant, std::int64_t nowUnixSeconds) const {
    const nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
    // Times are in whole seconds: with the default six hours, a `nowUnixSeconds` of 1000000 gives
    // an "exp" of 1021600.
    const nlohmann::ordered_json claims{
        {"iss", m_apiKey},
        {"sub", grant.identity},
        {"nbf", nowUnixSeconds},
        {"exp", nowUnixSeconds + m_lifetime.count()},
        {"video",
         {{"room", grant.room},
          {"roomJoin", true},
          {"canPublish", grant.canPublish},
          {"canSubscribe", grant.canSubscribe},
          {"canPublishData", grant.canPublishData}}},
    };
    // The MAC covers these encoded characters, so the same string must be both signed and
    // returned.
    const std::string signingInput = protocol::base64UrlEncode(header.dump()) + "." + protocol::base64UrlEncode(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), m_apiSecret.data(), static_cast<int>(m_apiSecret.size()),
              reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size(), mac, &length)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // The raw MAC bytes are encoded, 32 for SHA-256, not a hex form.
    return signingInput + "." + protocol::base64UrlEncode(std::string_view(reinterpret_cast<const char *>(mac), length));
}

}  // namespace tolvan::controlplane
