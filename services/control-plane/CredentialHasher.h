#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::controlplane {

// A credential as handed out once: `text` goes to the device; only `id`, `salt` and `hash` are kept.
struct IssuedCredential {
    std::string text;  // "<id>.<secret>"
    std::string id;    // 24 lower-case hexadecimal digits; finds the stored record
    std::string salt;  // 16 random bytes
    std::string hash;  // HMAC-SHA256 under the pairing hash key of salt and secret
};

// The parts of a presented credential.
struct CredentialParts {
    std::string_view id;
    std::string_view secret;
};

// Issues random credentials (256-bit secrets) and checks presented ones against their stored
// salted hash. The key is the service's PAIRING_HASH_KEY.
class CredentialHasher {
public:
    explicit CredentialHasher(std::string key);

    IssuedCredential issue() const;  // throws std::runtime_error when the random source fails
    static std::optional<CredentialParts> split(std::string_view text);
    // Constant time in the secret.
    bool matches(std::string_view secret, std::string_view salt, std::string_view hash) const;

private:
    std::string hashOf(std::string_view salt, std::string_view secret) const;
    std::string m_key;
};

// Bytes from the system's secure random source; throws std::runtime_error when it fails.
std::string secureRandomBytes(std::size_t count);

}  // namespace tolvan::controlplane
