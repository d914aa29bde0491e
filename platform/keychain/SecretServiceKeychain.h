#pragma once
#include "keychain/Keychain.h"

namespace tolvan::keychain {

// The desktop keyring through the Secret Service (libsecret, synchronous calls). Items carry the
// attributes "service" and "account" in the default collection. Both places map onto the one
// keyring, so the older store is the same items under their service names. The keyring is never
// unlocked from here: a locked keyring, or none on the session bus, answers interactionNotAllowed.
class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain() = default;

    KeychainResult read(KeychainPlace place, const QString &service, const QString &account) override;
    std::int32_t update(KeychainPlace place, const QString &service, const QString &account,
                        const QByteArray &data) override;
    std::int32_t add(KeychainPlace place, const QString &service, const QString &account,
                     const QByteArray &data) override;
    std::int32_t remove(KeychainPlace place, const QString &service, const QString &account) override;
    KeychainAccounts accounts(KeychainPlace place, const QString &service) override;
    QString statusText(std::int32_t status) const override;
};

}  // namespace tolvan::keychain
