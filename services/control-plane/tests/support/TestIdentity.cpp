#include "TestIdentity.h"

#include "core/Base64Url.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace tolvan::controlplane::testing {

TestIdentity::TestIdentity(std::string keyId) : m_keyId(std::move(keyId)), m_key(EVP_RSA_gen(2048), EVP_PKEY_free) {
    if (!m_key) throw std::runtime_error("cannot generate an RSA key");
}

std::int64_t TestIdentity::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TestIdentity::keyDocument() const {
    const auto component = [this](const char *name) {
        BIGNUM *value = nullptr;
        EVP_PKEY_get_bn_param(m_key.get(), name, &value);
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
        BN_bn2bin(value, reinterpret_cast<unsigned char *>(bytes.data()));
        BN_free(value);
        return protocol::base64UrlEncode(bytes);
    };
    const nlohmann::json jwk{{"kty", "RSA"}, {"kid", m_keyId}, {"use", "sig"}, {"alg", "RS256"},
                             {"n", component(OSSL_PKEY_PARAM_RSA_N)}, {"e", component(OSSL_PKEY_PARAM_RSA_E)}};
    return nlohmann::json{{"keys", nlohmann::json::array({jwk})}}.dump();
}

std::string TestIdentity::publishTo(const std::string &path) const {
    std::ofstream(path) << keyDocument();
    return "file://" + path;
}

nlohmann::json TestIdentity::claimsFor(const std::string &userId) const {
    const auto t = now();
    return {{"iss", TOLVAN_IDENTITY_ISSUER}, {"aud", TOLVAN_IDENTITY_AUDIENCE}, {"sub", userId},
            {"iat", t - 10},                 {"exp", t + 3600}};
}

std::string TestIdentity::token(const std::string &userId) const { return sign(claimsFor(userId), header()); }

std::string TestIdentity::sign(const nlohmann::json &claims, const nlohmann::json &header) const {
    const std::string input = protocol::base64UrlEncode(header.dump()) + "." + protocol::base64UrlEncode(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(input.data()),
                       input.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    std::string signature(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                   reinterpret_cast<const unsigned char *>(input.data()), input.size());
    signature.resize(length);
    return input + "." + protocol::base64UrlEncode(signature);
}

}  // namespace tolvan::controlplane::testing
