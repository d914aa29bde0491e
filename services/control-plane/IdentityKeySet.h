#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tolvan::controlplane {

// The identity service's published signing keys, a JSON Web Key Set: {"keys": [{"kty": "RSA",
// "kid", "n", "e", optional "alg" (RS256) and "use" (sig)}]}. Only RSA keys of at least 2048
// bits are taken; other entries are skipped.
class IdentityKeySet {
public:
    // None when the document is not such a set or holds no usable key.
    static std::optional<IdentityKeySet> parse(std::string_view document);

    const EVP_PKEY *find(std::string_view keyId) const;
    std::size_t size() const { return m_keys.size(); }

private:
    std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> m_keys;
};

}  // namespace tolvan::controlplane
