#pragma once
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace tolvan::cloud {

// A claim of a token's claims: its text, or "" when it is absent or of another type.
std::string claimText(const nlohmann::json &claims, const char *name);
// A NumericDate claim: whole seconds, or none when it is absent or of another type.
std::optional<qint64> claimSeconds(const nlohmann::json &claims, const char *name);

// Signs and checks RS256 JSON web tokens with the identity service's RSA key, kept owner-only in
// the data folder and made on the first start. Its public half is published for verifiers such
// as the control plane as a JSON Web Key Set (RFC 7517), named by the "kid" of token headers.
class TokenSigner {
public:
    // Loads "<dataDir>/identity/signing-key.pem" or makes a new 2048-bit key there. Throws
    // std::runtime_error when that fails.
    explicit TokenSigner(const QString &dataDir);
    ~TokenSigner();

    QByteArray sign(const nlohmann::json &claims) const;
    // The claims (an object) of a token that this signer made, or none when the signature, header
    // or form is not right, whatever the bytes. Expiry and the other claims, of any JSON type, are
    // the caller's to check.
    std::optional<nlohmann::json> verify(const QByteArray &token) const;

    const QString &keyId() const { return m_keyId; }
    nlohmann::json keySet() const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    QString m_keyId;
};

}  // namespace tolvan::cloud
