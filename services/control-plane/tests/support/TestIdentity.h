#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace tolvan::controlplane::testing {

// A stand-in identity service for tests: its own RSA key pair, its published key document, and
// ID tokens signed with it. The issuer and audience are the build's defaults.
class TestIdentity {
public:
    explicit TestIdentity(std::string keyId = "test-key");

    // The published keys as a JSON Web Key Set.
    std::string keyDocument() const;
    // Writes keyDocument() to `path` and returns its file URL.
    std::string publishTo(const std::string &path) const;

    // A valid token for `userId`, expiring in an hour.
    std::string token(const std::string &userId) const;
    nlohmann::json claimsFor(const std::string &userId) const;
    // A token with exactly these claims and header, RS256-signed with this identity's key.
    std::string sign(const nlohmann::json &claims, const nlohmann::json &header) const;
    nlohmann::json header() const { return {{"alg", "RS256"}, {"kid", m_keyId}, {"typ", "JWT"}}; }

    static std::int64_t now();

private:
    std::string m_keyId;
    std::shared_ptr<EVP_PKEY> m_key;
};

}  // namespace tolvan::controlplane::testing
