#pragma once
#include <QByteArray>
#include <QString>

namespace tolvan::cloud {

// Passwords are kept as scrypt hashes with a random salt per account, in the text form
// "scrypt$<N>$<r>$<p>$<salt>$<hash>" (base64), so that the cost can change for new hashes.
QString hashPassword(const QString &password);
// True when `password` matches `stored`; compared in constant time. False for a damaged hash.
bool verifyPassword(const QString &password, const QString &stored);

}  // namespace tolvan::cloud
