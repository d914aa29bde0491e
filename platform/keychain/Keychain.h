#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tolvan::keychain {

// Result codes of keychain calls. Callers branch on these numbers, so they keep the values that
// credential code has always used: 0 is success, the rest are negative.
namespace status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // locked, or no keyring to ask
inline constexpr std::int32_t authFailed = -25293;
inline constexpr std::int32_t ioError = -36;
inline constexpr std::int32_t decodeError = -26275;  // a stored item or file could not be read
}  // namespace status

// Where an item lives. Primary is where items are written; FileBased is the older store that
// earlier builds used, read as a fallback and cleared on removal. An implementation that has only
// one store maps both places onto it.
enum class KeychainPlace { Primary, FileBased };

struct KeychainResult {
    std::int32_t status = status::success;
    QByteArray data;  // the item's bytes when status is success
};

struct KeychainAccounts {
    std::int32_t status = status::success;
    QStringList accounts;  // when status is success; none found is success with an empty list
};

// Items by (place, service, account) holding bytes. Calls are short and blocking; they answer
// with a status and never throw. Main thread only.
class Keychain {
public:
    virtual ~Keychain() = default;

    virtual KeychainResult read(KeychainPlace place, const QString &service, const QString &account) = 0;
    // Replaces the bytes of an existing item; itemNotFound when there is none.
    virtual std::int32_t update(KeychainPlace place, const QString &service, const QString &account,
                                const QByteArray &data) = 0;
    // Adds an item; duplicateItem when one exists already.
    virtual std::int32_t add(KeychainPlace place, const QString &service, const QString &account,
                             const QByteArray &data) = 0;
    // itemNotFound when there is no item.
    virtual std::int32_t remove(KeychainPlace place, const QString &service, const QString &account) = 0;
    // The accounts of every item of `service`, sorted; their bytes are not read.
    virtual KeychainAccounts accounts(KeychainPlace place, const QString &service) = 0;
    // The store's own description of a status; empty when it has none.
    virtual QString statusText(std::int32_t status) const = 0;
};

// The descriptions of the statuses above, shared by the implementations; empty for others.
QString standardStatusText(std::int32_t status);

}  // namespace tolvan::keychain
