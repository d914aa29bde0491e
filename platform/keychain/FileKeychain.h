#pragma once
#include "keychain/Keychain.h"

#include <map>
#include <optional>
#include <utility>

namespace tolvan::keychain {

// Items in one JSON file of mode 0600 (its folder 0700), for systems without a Secret Service.
// Used only when a setting asks for it; the items are protected by file permissions alone, which
// the constructor writes to the log once. Both places map onto the one file. Every call reads the
// file and a write replaces it atomically, so two instances on one file stay consistent.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(QString path);

    KeychainResult read(KeychainPlace place, const QString &service, const QString &account) override;
    std::int32_t update(KeychainPlace place, const QString &service, const QString &account,
                        const QByteArray &data) override;
    std::int32_t add(KeychainPlace place, const QString &service, const QString &account,
                     const QByteArray &data) override;
    std::int32_t remove(KeychainPlace place, const QString &service, const QString &account) override;
    KeychainAccounts accounts(KeychainPlace place, const QString &service) override;
    QString statusText(std::int32_t status) const override;

private:
    using Items = std::map<std::pair<QString, QString>, QByteArray>;
    // The file's items (none when it does not exist yet), or a status when it cannot be read.
    std::int32_t load(Items &items) const;
    std::int32_t store(const Items &items) const;
    QString m_path;
};

}  // namespace tolvan::keychain
