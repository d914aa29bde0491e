#include "PasswordHasher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QStringList>

#include <stdexcept>

namespace tolvan::cloud {
namespace {

constexpr quint64 kCostN = 1 << 15;
constexpr quint64 kBlockSize = 8;
constexpr quint64 kParallel = 1;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

std::optional<QByteArray> scrypt(const QString &password, const QByteArray &salt, quint64 n, quint64 r, quint64 p) {
    const auto bytes = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    const quint64 maxMemory = 2 * 128 * n * r * p;
    if (EVP_PBE_scrypt(bytes.constData(), static_cast<size_t>(bytes.size()),
                       reinterpret_cast<const unsigned char *>(salt.constData()), static_cast<size_t>(salt.size()), n,
                       r, p, maxMemory, reinterpret_cast<unsigned char *>(out.data()),
                       static_cast<size_t>(out.size())) != 1)
        return std::nullopt;
    return out;
}

}  // namespace

QString hashPassword(const QString &password) {
    QByteArray salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), kSaltBytes) != 1)
        throw std::runtime_error("no random bytes for a salt");
    const auto hash = scrypt(password, salt, kCostN, kBlockSize, kParallel);
    if (!hash) throw std::runtime_error("scrypt failed");
    return QStringLiteral("scrypt$%1$%2$%3$%4$%5")
        .arg(kCostN)
        .arg(kBlockSize)
        .arg(kParallel)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash->toBase64()));
}

bool verifyPassword(const QString &password, const QString &stored) {
    const auto parts = stored.split('$');
    if (parts.size() != 6 || parts[0] != QStringLiteral("scrypt")) return false;
    bool okN = false, okR = false, okP = false;
    const auto n = parts[1].toULongLong(&okN), r = parts[2].toULongLong(&okR), p = parts[3].toULongLong(&okP);
    if (!okN || !okR || !okP || n > (1u << 20) || r > 32 || p > 4) return false;
    const auto expected = QByteArray::fromBase64(parts[5].toLatin1());
    const auto actual = scrypt(password, QByteArray::fromBase64(parts[4].toLatin1()), n, r, p);
    return actual && actual->size() == expected.size() &&
           CRYPTO_memcmp(actual->constData(), expected.constData(), static_cast<size_t>(expected.size())) == 0;
}

}  // namespace tolvan::cloud
