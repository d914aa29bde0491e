/*
 * Declares the store through which device rows are created, looked up and updated, over a Database
 * it borrows.
 */
#pragma once
#include "Database.h"
#include "Device.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvan::controlplane {

// The `devices` table. Callers hold the transaction.
class DeviceStore {
public:
    explicit DeviceStore(Database &db) : m_db(db) {}

    Device insert(DeviceKind kind, const std::string &ownerId, const std::string &displayName, std::int64_t nowMs);
    // None when no row has this id.
    std::optional<Device> find(const protocol::Uuid &id);
    std::vector<Device> hostsOf(const std::string &ownerId);  // newest first
    bool anyHost();
    void setOwner(const protocol::Uuid &id, const std::string &ownerId);
    // Sets both values together; `signedOut` is stored as 1 or 0.
    void setPresence(const protocol::Uuid &id, std::optional<std::int64_t> lastSeenAtMs, bool signedOut);

private:
    // Not owned; it must outlive the store.
    Database &m_db;
};

}  // namespace tolvan::controlplane
