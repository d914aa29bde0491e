/*
 * Turns a status code into a fixed English sentence through one switch, without any state. A code
 * that has no case gives a null QString, for which isEmpty() is true, so a new status stays
 * without a description until it gets a case here.
 */
#include "keychain/Keychain.h"

namespace tolvan::keychain {

QString standardStatusText(std::int32_t code) {
    switch (code) {
    case status::success: return QStringLiteral("No error.");
    case status::itemNotFound: return QStringLiteral("The item could not be found in the keychain.");
    case status::duplicateItem: return QStringLiteral("The item already exists in the keychain.");
    case status::interactionNotAllowed:
        return QStringLiteral("The keychain is locked or unavailable, and user interaction is not allowed.");
    case status::authFailed: return QStringLiteral("The keychain password is not correct.");
    case status::ioError: return QStringLiteral("The keychain could not be read or written.");
    case status::decodeError: return QStringLiteral("The keychain data is damaged and cannot be read.");
    default: return {};
    }
}

}  // namespace tolvan::keychain
