#include "keychain/testing/InMemoryKeychain.h"

namespace tolvan::keychain {

KeychainResult InMemoryKeychain::read(KeychainPlace place, const QString &service, const QString &account) {
    if (const auto forced = injected(Call::Read, place)) return {*forced, {}};
    const auto it = m_items.find({place, service, account});
    if (it == m_items.end()) return {status::itemNotFound, {}};
    return {status::success, it->second};
}

std::int32_t InMemoryKeychain::update(KeychainPlace place, const QString &service, const QString &account,
                                      const QByteArray &data) {
    if (const auto forced = injected(Call::Update, place)) return *forced;
    const auto it = m_items.find({place, service, account});
    if (it == m_items.end()) return status::itemNotFound;
    it->second = data;
    ++m_writes;
    return status::success;
}

std::int32_t InMemoryKeychain::add(KeychainPlace place, const QString &service, const QString &account,
                                   const QByteArray &data) {
    if (const auto forced = injected(Call::Add, place)) return *forced;
    if (!m_items.try_emplace({place, service, account}, data).second) return status::duplicateItem;
    ++m_writes;
    return status::success;
}

std::int32_t InMemoryKeychain::remove(KeychainPlace place, const QString &service, const QString &account) {
    if (const auto forced = injected(Call::Remove, place)) return *forced;
    if (m_items.erase({place, service, account}) == 0) return status::itemNotFound;
    ++m_writes;
    return status::success;
}

KeychainAccounts InMemoryKeychain::accounts(KeychainPlace place, const QString &service) {
    if (const auto forced = injected(Call::Accounts, place)) return {*forced, {}};
    KeychainAccounts found;
    for (const auto &[key, data] : m_items)
        if (std::get<0>(key) == place && std::get<1>(key) == service) found.accounts.append(std::get<2>(key));
    return found;
}

QString InMemoryKeychain::statusText(std::int32_t status) const { return standardStatusText(status); }

void InMemoryKeychain::failNext(Call call, KeychainPlace place, std::int32_t status) {
    m_injected[{call, place}].push_back(status);
}

void InMemoryKeychain::put(KeychainPlace place, const QString &service, const QString &account,
                           const QByteArray &data) {
    m_items[{place, service, account}] = data;
}

std::optional<QByteArray> InMemoryKeychain::item(KeychainPlace place, const QString &service,
                                                 const QString &account) const {
    const auto it = m_items.find({place, service, account});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int32_t> InMemoryKeychain::injected(Call call, KeychainPlace place) {
    const auto it = m_injected.find({call, place});
    if (it == m_injected.end() || it->second.empty()) return std::nullopt;
    const auto status = it->second.front();
    it->second.pop_front();
    return status;
}

}  // namespace tolvan::keychain
