#pragma once
#include "account/CredentialStoreError.h"
#include "core/JsonCodec.h"
#include "keychain/Keychain.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvan::account {

// The keychain service of every credential item, and the one earlier builds used.
inline const QString kCredentialService = QStringLiteral("com.dovrel.tolvanremote.credentials");
inline const QString kLegacyCredentialService = QStringLiteral("com.dov.vimbrel.credentials");

// Small JSON records in the keychain, one item per account. Writes go to the primary place under
// `service`. Reads look in three places, newest first: primary under `service`, the older
// file-based store under `service`, then under `legacyService`; a record found in an older place
// is copied to the primary place. Removal clears all three. A plain value over the keychain,
// which must outlive it; every call blocks until the keychain answers and fails by throwing
// CredentialStoreError (or the JSON reader's DecodingError). Main thread only.
class CredentialStore {
public:
    CredentialStore(keychain::Keychain &keychain, QString service, QString legacyService);

    const QString &service() const { return m_service; }
    const QString &legacyService() const { return m_legacyService; }

    // The record kept under `account`, or none when no place holds an item for it.
    template <protocol::ReadableRecord T>
    std::optional<T> load(const QString &account) const {
        const auto found = find(account);
        if (!found) return std::nullopt;
        auto record = protocol::decode<T>(protocol::parseJson(found->bytes.toStdString()), protocol::JsonPath());
        if (found->inOlderPlace) migrate(account, found->bytes);
        return record;
    }
    // `data` is the record's JSON as the caller encoded it.
    void save(const QByteArray &data, const QString &account) const;
    void remove(const QString &account) const;
    // The accounts that any of the three places holds an item for, sorted, each once.
    QStringList accounts() const;

private:
    struct Found {
        QByteArray bytes;
        bool inOlderPlace = false;
    };
    std::optional<Found> find(const QString &account) const;
    std::optional<QByteArray> read(const QString &account, const QString &service, keychain::KeychainPlace place) const;
    void migrate(const QString &account, const QByteArray &bytes) const;
    [[noreturn]] void fail(std::int32_t status, const QString &operation) const;

    keychain::Keychain *m_keychain;
    QString m_service;
    QString m_legacyService;
};

}  // namespace tolvan::account
