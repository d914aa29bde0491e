/*
 * Builds the error's message once for what() and once for userText().
 */
#include "account/CredentialStoreError.h"

namespace tolvan::account {
namespace {

QString textOf(std::int32_t status, const QString &operation, const QString &systemMessage) {
    // The three-argument arg replaces all markers in one pass, so a percent sign in the system's
    // text is left alone. Status -25308 on "read" without system text ends in "(-25308): Keychain
    // error".
    return QStringLiteral("Unable to %1 saved device credentials (%2): %3")
        .arg(operation, QString::number(status),
             systemMessage.isEmpty() ? QStringLiteral("Keychain error") : systemMessage);
}

}  // namespace

// The base class is built before `operation` is moved from; m_text then has to use m_operation,
// which is declared, and so initialised, before it.
CredentialStoreError::CredentialStoreError(std::int32_t status, QString operation, const QString &systemMessage)
    : std::runtime_error(textOf(status, operation, systemMessage).toStdString()),
      m_status(status),
      m_operation(std::move(operation)),
      m_text(textOf(status, m_operation, systemMessage)) {}

}  // namespace tolvan::account
