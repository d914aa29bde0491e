/*
 * Supplies the API key, API secret and pairing key of the host services, keeping them the same
 * from one start to the next. The resolver looks in the credential store first, then imports a
 * legacy JSON file, and otherwise makes new random values. Both later ways save to the store
 * before returning, so the next call finds the same secrets there. The JSON conversions serve the
 * store and the legacy file alike, so their member names are a storage format.
 */
#include "hostservices/HostServiceSecrets.h"

#include "hostservices/HostDataMigration.h"
#include "hostservices/HostDataMigrationError.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "keychain/Keychain.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tolvan::hostservices {
namespace {

using Case = HostServiceSupervisorError::Case;

std::string readFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not read " + path);
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any byte arrives; nothing is lost by trying
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "Could not read " + path);
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Counts code points and not bytes: a two-byte "é" is one character.
std::size_t characters(const std::string &text) { return static_cast<std::size_t>(QString::fromStdString(text).toUcs4().size()); }

void store(const account::CredentialStore &credentials, const HostServiceSecrets &secrets) {
    credentials.save(QByteArray::fromStdString(protocol::dumpJson(secrets.toJson())), kHostServiceSecretsAccount);
}

// A keychain that cannot be read now, as a locked one answers.
bool isLocked(const account::CredentialStoreError &e) {
    return e.status() == keychain::status::interactionNotAllowed || e.status() == keychain::status::authFailed;
}

bool databaseHoldsHost(const QString &dataDirectory) {
    try {
        // The count throws for a missing or unreadable database, which the handler below turns
        // into "no host".
        return countDevices(dataDirectory + u'/' + kControlPlaneDatabase, kHostDevicesFilter) >= 1;
    } catch (const HostDataMigrationError &) {
        return false;
    }
}

}  // namespace

HostServiceSecrets HostServiceSecrets::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<std::string>("apiKey"), r.required<std::string>("apiSecret"),
            r.required<std::string>("pairingKey")};
}

protocol::Json HostServiceSecrets::toJson() const {
    // These names must match those in fromJson, or secrets already saved can no longer be read.
    return protocol::ObjectWriter().add("apiKey", apiKey).add("apiSecret", apiSecret).add("pairingKey", pairingKey).take();
}

std::string randomHex(const account::SecureRandom &random, std::size_t byteCount) {
    std::vector<std::uint8_t> bytes(byteCount);
    // Any non-zero status ends the call before a byte is used, so the zero-filled buffer never
    // becomes a key.
    if (random(bytes) != 0) throw HostServiceSupervisorError(Case::randomUnavailable);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(byteCount * 2);
    for (const auto byte : bytes) {
        // High half first, two digits for each byte: 0x3f gives "3f".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

HostServiceSecrets resolveHostServiceSecrets(const account::CredentialStore &credentials, const QString &dataDirectory,
                                             const account::SecureRandom &random) {
    try {
        // Stored secrets win: a legacy file is not even looked at once the store has them.
        if (auto stored = credentials.load<HostServiceSecrets>(kHostServiceSecretsAccount)) return *stored;
    } catch (const account::CredentialStoreError &e) {
        if (!isLocked(e) || !databaseHoldsHost(dataDirectory)) throw;
    }

    const std::string legacy = QFile::encodeName(dataDirectory + u'/' + kLegacySecretsFile).toStdString();
    struct stat st {};
    if (::stat(legacy.c_str(), &st) == 0) {
        const auto imported = HostServiceSecrets::fromJson(protocol::parseJson(readFile(legacy)), protocol::JsonPath());
        // Checked before anything is saved, so a malformed file stays where it is and the store is
        // left alone.
        if (!imported.apiKey.starts_with(kApiKeyPrefix) || characters(imported.apiSecret) < 32 ||
            characters(imported.pairingKey) < 32) {
            throw HostServiceSupervisorError(Case::invalidResponse);
        }
        // Saved before the file is removed: if saving throws, the file still holds the only copy.
        // If the removal fails, this call throws, but the secrets are already in the store.
        store(credentials, imported);
        if (::unlink(legacy.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "Could not remove " + legacy);
        }
        return imported;
    }

    HostServiceSecrets made;
    // 12 random bytes give 24 hex digits after the prefix; the 32 bytes of the other two give 64
    // digits each, well above the 32 characters asked of imported ones.
    made.apiKey = std::string(kApiKeyPrefix) + randomHex(random, 12);
    made.apiSecret = randomHex(random, 32);
    made.pairingKey = randomHex(random, 32);
    // Saved before they are returned, so services are not started with secrets that a failed save
    // would have lost.
    store(credentials, made);
    return made;
}

}  // namespace tolvan::hostservices
