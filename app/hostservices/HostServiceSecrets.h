#pragma once
#include "account/AppleWebAuthorization.h"
#include "account/CredentialStore.h"
#include "core/JsonCodec.h"

#include <QString>

#include <string>
#include <string_view>

namespace tolvan::hostservices {

// The three long-lived keys of the host's services: the media server's API key and secret (the
// control plane gets them too) and the control plane's pairing hash key. Made once per machine
// from the system's random source and kept in the keychain; never logged.
struct HostServiceSecrets {
    std::string apiKey;
    std::string apiSecret;
    std::string pairingKey;

    static HostServiceSecrets fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    friend bool operator==(const HostServiceSecrets &, const HostServiceSecrets &) = default;
};

// The start of every API key this application makes, and that an imported one must have.
inline constexpr std::string_view kApiKeyPrefix = "tk_";
inline const QString kHostServiceSecretsAccount = QStringLiteral("host-service-secrets:v1");
// Left in the data directory by earlier builds: read once, moved into the keychain, then removed.
inline const QString kLegacySecretsFile = QStringLiteral("legacy-host-service-secrets.json");

// `byteCount` random bytes as twice as many lower-case hexadecimal digits. Fails with
// HostServiceSupervisorError::randomUnavailable.
std::string randomHex(const account::SecureRandom &random, std::size_t byteCount);

// The secrets for the next agent: the keychain record as it is; else, only where the keychain
// cannot be read now but the data directory's database holds a host installation (so the keys
// that made it are lost anyway), as though none were stored; without a record the legacy file's
// (checked, stored, the file removed); else new ones, used only once stored. Fails with
// account::CredentialStoreError, protocol::DecodingError, std::system_error (the legacy file) or
// HostServiceSupervisorError (randomUnavailable; invalidResponse for rejected legacy values).
// Blocks on the keychain and files. Main thread only.
HostServiceSecrets resolveHostServiceSecrets(const account::CredentialStore &store, const QString &dataDirectory,
                                             const account::SecureRandom &random);

}  // namespace tolvan::hostservices
