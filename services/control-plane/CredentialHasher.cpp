/*
 * Makes credentials of the form id, dot, secret, and checks presented ones without keeping the
 * secret. issue() draws the parts at random and hashes salt and secret under the service's key. To
 * check one, split() yields the id to find the record by, and matches() repeats the hash with the
 * stored salt. A changed key therefore invalidates every credential issued before.
 */
#include "CredentialHasher.h"

#include "core/Base64Url.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace tolvan::controlplane {
namespace {

constexpr std::size_t kIdBytes = 12;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSaltBytes = 16;

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift from going negative: byte 0xAF gives "a", then "f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

std::string secureRandomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    return out;
}

CredentialHasher::CredentialHasher(std::string key) : m_key(std::move(key)) {}

IssuedCredential CredentialHasher::issue() const {
    IssuedCredential c;
    c.id = toHex(secureRandomBytes(kIdBytes));
    const std::string secret = protocol::base64UrlEncode(secureRandomBytes(kSecretBytes));
    c.salt = secureRandomBytes(kSaltBytes);
    c.hash = hashOf(c.salt, secret);
    c.text = c.id + "." + secret;
    return c;
}

std::optional<CredentialParts> CredentialHasher::split(std::string_view text) {
    const auto dot = text.find('.');
    // 12 id bytes make 24 digits, so the dot must be at index 24. A missing dot gives npos and
    // fails here too, before the subtraction could wrap.
    if (dot != kIdBytes * 2 || text.size() - dot - 1 == 0) return std::nullopt;
    const std::string_view id = text.substr(0, dot);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return CredentialParts{id, text.substr(dot + 1)};
}

bool CredentialHasher::matches(std::string_view secret, std::string_view salt, std::string_view hash) const {
    const std::string expected = hashOf(salt, secret);
    return hash.size() == expected.size() && CRYPTO_memcmp(hash.data(), expected.data(), expected.size()) == 0;
}

std::string CredentialHasher::hashOf(std::string_view salt, std::string_view secret) const {
    // The salt goes first at its fixed 16 bytes, so the boundary to the secret is unambiguous.
    std::string input(salt);
    input.append(secret);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()),
              reinterpret_cast<const unsigned char *>(input.data()), input.size(), out, &length)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char *>(out), length);
}

}  // namespace tolvan::controlplane
