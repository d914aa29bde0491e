#pragma once
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace tolvan::account {

// A keychain call of CredentialStore failed. The status is the keychain's own result code,
// unchanged, so that callers can tell a keychain that cannot be used now (-25308, -25293) apart.
class CredentialStoreError : public std::runtime_error {
public:
    enum class Case { keychain };

    // `operation` is "read", "update", "save" or "remove"; `systemMessage` is the keychain's
    // text for the status, empty when it has none.
    CredentialStoreError(std::int32_t status, QString operation, const QString &systemMessage);

    Case errorCase() const { return Case::keychain; }
    std::int32_t status() const { return m_status; }
    const QString &operation() const { return m_operation; }
    const QString &userText() const { return m_text; }

private:
    std::int32_t m_status;
    QString m_operation;
    QString m_text;
};

}  // namespace tolvan::account
