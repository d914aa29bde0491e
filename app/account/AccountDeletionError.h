#pragma once
#include <QString>

#include <stdexcept>

namespace tolvan::account {

// The account model's own failure, with its one user-facing text.
class AccountDeletionError : public std::runtime_error {
public:
    explicit AccountDeletionError(QString message) : std::runtime_error(message.toStdString()), m_message(std::move(message)) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

}  // namespace tolvan::account
