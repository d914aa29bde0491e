#pragma once
#include "keychain/Keychain.h"

#include <deque>
#include <map>
#include <optional>
#include <tuple>

namespace tolvan::keychain {

// Keychain double: items in memory, both places kept apart, and statuses injected per call.
class InMemoryKeychain final : public Keychain {
public:
    enum class Call { Read, Update, Add, Remove, Accounts };

    KeychainResult read(KeychainPlace place, const QString &service, const QString &account) override;
    std::int32_t update(KeychainPlace place, const QString &service, const QString &account,
                        const QByteArray &data) override;
    std::int32_t add(KeychainPlace place, const QString &service, const QString &account,
                     const QByteArray &data) override;
    std::int32_t remove(KeychainPlace place, const QString &service, const QString &account) override;
    KeychainAccounts accounts(KeychainPlace place, const QString &service) override;
    QString statusText(std::int32_t status) const override;

    // The next `call` at `place` answers `status` without touching the items; several
    // injections for one call and place apply in order.
    void failNext(Call call, KeychainPlace place, std::int32_t status);

    void put(KeychainPlace place, const QString &service, const QString &account, const QByteArray &data);
    std::optional<QByteArray> item(KeychainPlace place, const QString &service, const QString &account) const;
    std::size_t size() const { return m_items.size(); }
    int writes() const { return m_writes; }  // successful updates, adds and removals

private:
    using Key = std::tuple<KeychainPlace, QString, QString>;
    std::optional<std::int32_t> injected(Call call, KeychainPlace place);
    std::map<Key, QByteArray> m_items;
    std::map<std::pair<Call, KeychainPlace>, std::deque<std::int32_t>> m_injected;
    int m_writes = 0;
};

}  // namespace tolvan::keychain
