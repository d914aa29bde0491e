#pragma once
#include "CredentialHasher.h"
#include "Database.h"

#include "core/Uuid.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::controlplane {

// Whom a presented credential speaks for: a device's installation or one session.
struct CredentialSubject {
    enum class Kind { Device, Session } kind;
    protocol::Uuid id;
};

// The `credentials` table: issues credentials for devices and sessions and resolves presented
// ones. Only salted keyed hashes are stored. Callers hold the transaction for writes.
class CredentialRecords {
public:
    CredentialRecords(Database &db, const CredentialHasher &hasher) : m_db(db), m_hasher(hasher) {}

    // Replaces every earlier credential of the device; returns the credential text.
    std::string issueForDevice(const protocol::Uuid &deviceId, std::int64_t nowMs);
    std::string issueForSession(const protocol::Uuid &sessionId, std::int64_t nowMs);
    std::optional<CredentialSubject> resolve(std::string_view text);

private:
    std::string insert(const char *column, const protocol::Uuid &subject, std::int64_t nowMs);
    Database &m_db;
    const CredentialHasher &m_hasher;
};

}  // namespace tolvan::controlplane
