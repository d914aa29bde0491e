#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tolvan::controlplane {

// The identity service's published signing keys: a JSON object from key id to a PEM text, either
// an X.509 certificate or a public key. Only RSA keys of at least 2048 bits are taken.
class IdentityKeySet {
public:
    // None when the document is not such an object or holds no usable key; unusable entries are skipped.
    static std::optional<IdentityKeySet> parse(std::string_view document);

    const EVP_PKEY *find(std::string_view keyId) const;
    std::size_t size() const { return m_keys.size(); }

private:
    std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> m_keys;
};

}  // namespace tolvan::controlplane
