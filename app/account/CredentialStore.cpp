/*
 * Stores small records as keychain items and finds those still held in older places. Loading goes
 * through find, which tries the places in order through read, and then through migrate, which uses
 * save to copy an older item to the primary place. Keychain failures become a CredentialStoreError
 * through fail, except where "not found" is an expected answer. The object holds just the keychain
 * pointer and two service names, so its methods are const although they change the keychain.
 */
#include "account/CredentialStore.h"

#include <QLoggingCategory>

namespace tolvan::account {
namespace {

Q_LOGGING_CATEGORY(credentialsLog, "tolvan.account.credentials")

using keychain::KeychainPlace;
namespace status = keychain::status;

}  // namespace

CredentialStore::CredentialStore(keychain::Keychain &keychain, QString service, QString legacyService)
    : m_keychain(&keychain), m_service(std::move(service)), m_legacyService(std::move(legacyService)) {}

// Separates "no item", which lets find go on to the next place, from a real failure, which throws.
std::optional<QByteArray> CredentialStore::read(const QString &account, const QString &service,
                                                KeychainPlace place) const {
    auto result = m_keychain->read(place, service, account);
    if (result.status == status::itemNotFound) return std::nullopt;
    if (result.status != status::success) fail(result.status, QStringLiteral("read"));
    return std::move(result.data);
}

// A fallback is taken only when the place before answered "not found"; any other failure ends
// the look-up, so a locked primary keychain is never bypassed.
std::optional<CredentialStore::Found> CredentialStore::find(const QString &account) const {
    // The flag tells load whether to migrate. It is false here alone, since this item is already
    // where save would put it.
    if (auto bytes = read(account, m_service, KeychainPlace::Primary)) return Found{std::move(*bytes), false};
    if (auto bytes = read(account, m_service, KeychainPlace::FileBased)) return Found{std::move(*bytes), true};
    if (auto bytes = read(account, m_legacyService, KeychainPlace::FileBased)) return Found{std::move(*bytes), true};
    return std::nullopt;
}

// The record was read and decoded already: a failed copy is logged and the record still served,
// so that the next load simply tries the copy again.
void CredentialStore::migrate(const QString &account, const QByteArray &bytes) const {
    // The older item stays where it is; later loads find the primary copy first. Only keychain
    // errors are absorbed here.
    try {
        save(bytes, account);
    } catch (const CredentialStoreError &e) {
        qCWarning(credentialsLog, "Could not copy a credential item to the primary keychain (status %d, %s)",
                  e.status(), qUtf8Printable(e.operation()));
    }
}

// Update comes first and add follows only when there is no item yet, so saving an existing account
// replaces its data instead of failing as a duplicate.
void CredentialStore::save(const QByteArray &data, const QString &account) const {
    const auto updated = m_keychain->update(KeychainPlace::Primary, m_service, account, data);
    if (updated == status::success) return;
    if (updated != status::itemNotFound) fail(updated, QStringLiteral("update"));
    const auto added = m_keychain->add(KeychainPlace::Primary, m_service, account, data);
    if (added != status::success) fail(added, QStringLiteral("save"));
}

// The older places have to be cleared too, or the next load would find the old item and copy it
// back to the primary place. A missing primary item is no error, since the record may exist only
// in an older place. Any other primary failure throws before the older places are touched.
void CredentialStore::remove(const QString &account) const {
    const auto removed = m_keychain->remove(KeychainPlace::Primary, m_service, account);
    if (removed != status::success && removed != status::itemNotFound) fail(removed, QStringLiteral("remove"));
    m_keychain->remove(KeychainPlace::FileBased, m_service, account);
    m_keychain->remove(KeychainPlace::FileBased, m_legacyService, account);
}

QStringList CredentialStore::accounts() const {
    QStringList all;
    for (const auto &[service, place] : {std::pair{m_service, KeychainPlace::Primary},
                                         std::pair{m_service, KeychainPlace::FileBased},
                                         std::pair{m_legacyService, KeychainPlace::FileBased}}) {
        auto found = m_keychain->accounts(place, service);
        // One place that cannot be listed fails the whole call, so callers never take a partial
        // list for a complete one.
        if (found.status != status::success) fail(found.status, QStringLiteral("list"));
        all += found.accounts;
    }
    all.sort();
    // A migrated record is present in both its old and its primary place, so its account can turn
    // up more than once.
    all.removeDuplicates();
    return all;
}

void CredentialStore::fail(std::int32_t status, const QString &operation) const {
    throw CredentialStoreError(status, operation, m_keychain->statusText(status));
}

}  // namespace tolvan::account
