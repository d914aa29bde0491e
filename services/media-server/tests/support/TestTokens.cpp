#include "support/TestTokens.h"

#include "core/Base64Url.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace tolvan::mediaserver::testing {

std::string signToken(const TokenClaims &c) {
    const auto now = c.now.value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    nlohmann::ordered_json claims{{"iss", c.key}, {"sub", c.identity}, {"nbf", now + c.notBefore},
                                  {"exp", now + c.expiresIn}};
    if (c.withVideoGrant) {
        claims["video"] = {{"room", c.room},
                           {"roomJoin", c.roomJoin},
                           {"canPublish", c.canPublish},
                           {"canSubscribe", c.canSubscribe},
                           {"canPublishData", c.canPublishData}};
    }
    const nlohmann::ordered_json header{{"alg", c.algorithm}, {"typ", "JWT"}};
    const std::string input = protocol::base64UrlEncode(header.dump()) + "." + protocol::base64UrlEncode(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), c.secret.data(), static_cast<int>(c.secret.size()),
         reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac, &length);
    return input + "." + protocol::base64UrlEncode(std::string_view(reinterpret_cast<const char *>(mac), length));
}

std::string keyFileText() { return std::string(kApiKey) + ": " + kApiSecret + "\n"; }

}  // namespace tolvan::mediaserver::testing
