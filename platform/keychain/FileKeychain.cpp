/*
 * Stores byte items under (service, account) in a JSON file, with the bytes in Base64. No items
 * are cached: each operation loads the whole file into a local map, and those that change
 * something alter the map and store all of it again. A failed load ends the operation before
 * store(), so a file that cannot be read or decoded is not overwritten. The KeychainPlace argument
 * is ignored throughout.
 */
#include "keychain/FileKeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace tolvan::keychain {
namespace {

Q_LOGGING_CATEGORY(fileKeychainLog, "tolvan.keychain")

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

FileKeychain::FileKeychain(QString path) : m_path(std::move(path)) {
    qCWarning(fileKeychainLog, "Credentials are kept in the file %s, protected by its permissions only",
              qUtf8Printable(m_path));
}

std::int32_t FileKeychain::load(Items &items) const {
    items.clear();
    QFile file(m_path);
    if (!file.exists()) return status::success;
    if (!file.open(QIODevice::ReadOnly)) return status::ioError;
    const auto text = file.readAll();
    // The last argument turns exceptions off: malformed text yields a discarded value, which is
    // not an object and so ends as decodeError below. An empty file takes the same path.
    const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) return status::decodeError;
    for (const auto &item : json["items"]) {
        // A missing field comes back from value() as null and fails is_string(), so one bad item
        // rejects the whole file. The object check comes first because value() throws on other
        // types.
        if (!item.is_object() || !item.value("service", nlohmann::json()).is_string() ||
            !item.value("account", nlohmann::json()).is_string() || !item.value("data", nlohmann::json()).is_string())
            return status::decodeError;
        const auto data = QByteArray::fromBase64Encoding(QByteArray::fromStdString(item["data"].get<std::string>()),
                                                         QByteArray::AbortOnBase64DecodingErrors);
        if (!data) return status::decodeError;
        // Assignment lets the last of two entries with the same service and account win.
        items[{QString::fromStdString(item["service"].get<std::string>()),
               QString::fromStdString(item["account"].get<std::string>())}] = *data;
    }
    return status::success;
}

std::int32_t FileKeychain::store(const Items &items) const {
    const auto folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) return status::ioError;
    // The owner's execute bit lets the folder be entered; without it the file inside could not be
    // opened.
    QFile::setPermissions(folder, kOwnerOnly | QFileDevice::ExeOwner);
    auto list = nlohmann::json::array();
    for (const auto &[key, data] : items)
        list.push_back({{"service", key.first.toStdString()},
                        {"account", key.second.toStdString()},
                        {"data", data.toBase64().toStdString()}});
    const auto text = nlohmann::json{{"items", std::move(list)}}.dump();
    QSaveFile file(m_path);
    // Owner-only before any byte is written, so the secrets never sit in a readable file.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly)) return status::ioError;
    // QSaveFile writes to a temporary file that commit() renames over the old one, so a failure
    // before that leaves the previous contents in place.
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit())
        return status::ioError;
    return status::success;
}

KeychainResult FileKeychain::read(KeychainPlace, const QString &service, const QString &account) {
    Items items;
    if (const auto s = load(items); s != status::success) return {s, {}};
    const auto it = items.find({service, account});
    if (it == items.end()) return {status::itemNotFound, {}};
    return {status::success, it->second};
}

std::int32_t FileKeychain::update(KeychainPlace, const QString &service, const QString &account,
                                  const QByteArray &data) {
    Items items;
    if (const auto s = load(items); s != status::success) return s;
    const auto it = items.find({service, account});
    if (it == items.end()) return status::itemNotFound;
    it->second = data;
    return store(items);
}

std::int32_t FileKeychain::add(KeychainPlace, const QString &service, const QString &account,
                               const QByteArray &data) {
    Items items;
    if (const auto s = load(items); s != status::success) return s;
    // try_emplace leaves an existing entry untouched and reports false, so a duplicate returns
    // before anything is written.
    if (!items.try_emplace({service, account}, data).second) return status::duplicateItem;
    return store(items);
}

std::int32_t FileKeychain::remove(KeychainPlace, const QString &service, const QString &account) {
    Items items;
    if (const auto s = load(items); s != status::success) return s;
    if (items.erase({service, account}) == 0) return status::itemNotFound;
    return store(items);
}

KeychainAccounts FileKeychain::accounts(KeychainPlace, const QString &service) {
    Items items;
    if (const auto s = load(items); s != status::success) return {s, {}};
    KeychainAccounts found;
    // The map is ordered by service, then account, so matches come out sorted: with (a, z), (b, x)
    // and (b, y), asking for b gives x, y.
    for (const auto &[key, data] : items)
        if (key.first == service) found.accounts.append(key.second);
    return found;
}

QString FileKeychain::statusText(std::int32_t status) const { return standardStatusText(status); }

}  // namespace tolvan::keychain
