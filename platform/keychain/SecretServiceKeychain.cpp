// libsecret first: GLib's headers use names that Qt defines as macros.
#include <libsecret/secret.h>

#include "keychain/SecretServiceKeychain.h"

#include <QLoggingCategory>

#include <memory>

namespace tolvan::keychain {
namespace {

Q_LOGGING_CATEGORY(keychainLog, "tolvan.keychain")

const SecretSchema kSchema = {
    "com.dovrel.tolvanremote.Keychain",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
struct HashUnref {
    void operator()(GHashTable *h) const { g_hash_table_unref(h); }
};
struct ItemListFree {
    void operator()(GList *l) const { g_list_free_full(l, g_object_unref); }
};

// A failed call of the service. Not reaching a keyring is treated like a locked one, so that
// callers take their "cannot use the keychain now" path; anything else is an I/O error.
std::int32_t statusOf(GError *raw, const char *what) {
    const std::unique_ptr<GError, ErrorFree> error(raw);
    qCWarning(keychainLog, "Secret Service %s failed: %s", what, error ? error->message : "no keyring");
    if (!error) return status::interactionNotAllowed;
    const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    const bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    return unreachable || locked ? status::interactionNotAllowed : status::ioError;
}

struct Service {
    GPtr<SecretService> service;
    std::int32_t status = status::success;
};

Service connect() {
    GError *raw = nullptr;
    GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) return {nullptr, statusOf(raw, "connection")};
    return {std::move(service), status::success};
}

std::unique_ptr<GHashTable, HashUnref> attributes(const QString &service, const QString &account) {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return table;
}

struct Found {
    std::unique_ptr<GList, ItemListFree> items;
    SecretItem *first = nullptr;
    std::int32_t status = status::success;
};

// The item for (service, account), or a status: itemNotFound, or interactionNotAllowed when it
// is locked (its secret is not loaded then).
Found find(SecretService *secrets, const QString &service, const QString &account, bool loadSecret) {
    GError *raw = nullptr;
    const auto query = attributes(service, account);
    const auto flags = loadSecret ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(secrets, &kSchema, query.get(), flags, nullptr, &raw));
    if (raw) return {nullptr, nullptr, statusOf(raw, "search")};
    if (!items) return {nullptr, nullptr, status::itemNotFound};
    auto *first = SECRET_ITEM(items->data);
    if (secret_item_get_locked(first)) return {std::move(items), nullptr, status::interactionNotAllowed};
    return {std::move(items), first, status::success};
}

std::unique_ptr<SecretValue, ValueUnref> valueOf(const QByteArray &data) {
    return std::unique_ptr<SecretValue, ValueUnref>(
        secret_value_new(data.constData(), data.size(), "application/octet-stream"));
}

}  // namespace

KeychainResult SecretServiceKeychain::read(KeychainPlace, const QString &service, const QString &account) {
    const auto secrets = connect();
    if (secrets.status != status::success) return {secrets.status, {}};
    const auto found = find(secrets.service.get(), service, account, true);
    if (found.status != status::success) return {found.status, {}};
    const std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(found.first));
    if (!value) return {status::interactionNotAllowed, {}};
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    return {status::success, QByteArray(bytes, static_cast<qsizetype>(length))};
}

std::int32_t SecretServiceKeychain::update(KeychainPlace, const QString &service, const QString &account,
                                           const QByteArray &data) {
    const auto secrets = connect();
    if (secrets.status != status::success) return secrets.status;
    const auto found = find(secrets.service.get(), service, account, false);
    if (found.status != status::success) return found.status;
    GError *raw = nullptr;
    if (!secret_item_set_secret_sync(found.first, valueOf(data).get(), nullptr, &raw))
        return statusOf(raw, "update");
    return status::success;
}

std::int32_t SecretServiceKeychain::add(KeychainPlace, const QString &service, const QString &account,
                                        const QByteArray &data) {
    const auto secrets = connect();
    if (secrets.status != status::success) return secrets.status;
    const auto existing = find(secrets.service.get(), service, account, false);
    if (existing.status == status::success) return status::duplicateItem;
    if (existing.status != status::itemNotFound) return existing.status;
    // Storing into a locked collection would ask the user to unlock it; refuse instead.
    GError *raw = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        secrets.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    if (!collection) return statusOf(raw, "default collection");
    if (secret_collection_get_locked(collection.get())) return status::interactionNotAllowed;
    const auto label = QStringLiteral("%1 (%2)").arg(service, account).toUtf8();
    if (!secret_service_store_sync(secrets.service.get(), &kSchema, attributes(service, account).get(),
                                   SECRET_COLLECTION_DEFAULT, label.constData(), valueOf(data).get(), nullptr, &raw))
        return statusOf(raw, "store");
    return status::success;
}

std::int32_t SecretServiceKeychain::remove(KeychainPlace, const QString &service, const QString &account) {
    const auto secrets = connect();
    if (secrets.status != status::success) return secrets.status;
    const auto found = find(secrets.service.get(), service, account, false);
    if (found.status != status::success) return found.status;
    GError *raw = nullptr;
    if (!secret_item_delete_sync(found.first, nullptr, &raw))
        return statusOf(raw, "delete");
    return status::success;
}

// Attributes stay readable in a locked keyring, so listing never needs it unlocked.
KeychainAccounts SecretServiceKeychain::accounts(KeychainPlace, const QString &service) {
    const auto secrets = connect();
    if (secrets.status != status::success) return {secrets.status, {}};
    std::unique_ptr<GHashTable, HashUnref> query(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(query.get(), g_strdup("service"), g_strdup(service.toUtf8().constData()));
    GError *raw = nullptr;
    const std::unique_ptr<GList, ItemListFree> items(
        secret_service_search_sync(secrets.service.get(), &kSchema, query.get(), SECRET_SEARCH_ALL, nullptr, &raw));
    if (raw) return {statusOf(raw, "search"), {}};
    KeychainAccounts found;
    for (GList *item = items.get(); item; item = item->next) {
        const std::unique_ptr<GHashTable, HashUnref> attributes(secret_item_get_attributes(SECRET_ITEM(item->data)));
        const auto *account = static_cast<const char *>(g_hash_table_lookup(attributes.get(), "account"));
        if (account && !found.accounts.contains(QString::fromUtf8(account)))
            found.accounts.append(QString::fromUtf8(account));
    }
    found.accounts.sort();
    return found;
}

QString SecretServiceKeychain::statusText(std::int32_t status) const { return standardStatusText(status); }

}  // namespace tolvan::keychain
