#include "IdentityKeySet.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tolvan::controlplane {
namespace {

std::shared_ptr<EVP_PKEY> readPublicKey(const std::string &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return nullptr;
    EVP_PKEY *key = nullptr;
    if (pem.find("BEGIN CERTIFICATE") != std::string::npos) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        if (cert) key = X509_get_pubkey(cert.get());
    } else {
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    }
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (!owned || EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(owned.get()) < 2048) {
        return nullptr;
    }
    return owned;
}

}  // namespace

std::optional<IdentityKeySet> IdentityKeySet::parse(std::string_view document) {
    const auto json = nlohmann::json::parse(document, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    IdentityKeySet set;
    for (const auto &[keyId, value] : json.items()) {
        if (!value.is_string()) continue;
        if (auto key = readPublicKey(value.get<std::string>())) set.m_keys.emplace(keyId, std::move(key));
    }
    if (set.m_keys.empty()) return std::nullopt;
    return set;
}

const EVP_PKEY *IdentityKeySet::find(std::string_view keyId) const {
    const auto it = m_keys.find(keyId);
    return it == m_keys.end() ? nullptr : it->second.get();
}

}  // namespace tolvan::controlplane
