#pragma once
#include "Database.h"
#include "SessionRecord.h"

#include <optional>
#include <vector>

namespace tolvan::controlplane {

// The `sessions` table. A pending session that no host claims within `pendingLifetimeMs` counts
// as ended. Callers hold the transaction for writes.
class SessionStore {
public:
    SessionStore(Database &db, std::int64_t pendingLifetimeMs) : m_db(db), m_pendingLifetimeMs(pendingLifetimeMs) {}

    SessionRecord insert(const protocol::Uuid &hostId, const protocol::Uuid &clientId,
                         const std::string &clientDisplayName, protocol::RequestRoute route, std::int64_t nowMs);
    std::optional<SessionRecord> find(const protocol::Uuid &id, std::int64_t nowMs);
    // Pending (not expired) and claimed sessions of a host, oldest first.
    std::vector<SessionRecord> openForHost(const protocol::Uuid &hostId, std::int64_t nowMs);
    void setState(const protocol::Uuid &id, SessionState state, std::int64_t nowMs);
    void endOpenForHost(const protocol::Uuid &hostId, std::int64_t nowMs);
    // Up to `limit` sessions of the host with a cursor above `afterCursor`, in cursor order.
    std::vector<SessionRecord> history(const protocol::Uuid &hostId, std::int64_t afterCursor, int limit);

private:
    Database &m_db;
    std::int64_t m_pendingLifetimeMs;
};

}  // namespace tolvan::controlplane
