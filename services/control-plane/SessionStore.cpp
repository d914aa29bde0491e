/*
 * Stores sessions as rows and turns rows back into SessionRecord values. A row starts as pending,
 * and setState or endOpenForHost later changes its stored state. Expiry is not written anywhere:
 * find and openForHost work it out at read time from the creation time, the caller's clock value
 * and the pending lifetime. The SELECTs that return whole records share one column list, which
 * readSession decodes by position.
 */
#include "SessionStore.h"

#include <algorithm>
#include <string>

namespace tolvan::controlplane {
namespace {

// The order is a contract with readSession, which reads by index: a column added in the middle
// shifts the ones after it.
constexpr const char *kColumns =
    "cursor, id, host_id, client_id, client_display_name, room, state, created_at_ms, route";

// The strings must match the CHECK constraint on the state column, or the write fails.
const char *stateName(SessionState state) {
    switch (state) {
    case SessionState::Pending: return "pending";
    case SessionState::Claimed: return "claimed";
    case SessionState::Ended: return "ended";
    }
    return "ended";
}

// Expects a row selected with kColumns and a statement that is standing on it. An id that does not
// parse becomes a default Uuid, and an unknown route becomes the public one, so neither makes the
// read fail.
SessionRecord readSession(const Statement &s, std::int64_t expiredBefore) {
    SessionRecord r;
    r.cursor = s.integer(0);
    r.id = protocol::Uuid::parse(s.text(1)).value_or(protocol::Uuid());
    r.hostId = protocol::Uuid::parse(s.text(2)).value_or(protocol::Uuid());
    r.clientId = protocol::Uuid::parse(s.text(3)).value_or(protocol::Uuid());
    r.clientDisplayName = s.text(4);
    r.room = s.text(5);
    const std::string state = s.text(6);
    r.createdAtMs = s.integer(7);
    r.route = protocol::enumFromRaw<protocol::RequestRoute>(s.text(8)).value_or(protocol::RequestRoute::publicRoute);
    // The comparison is strict. With a lifetime of 60000 and a current time of 100000 the bound is
    // 40000: a pending row created at 40000 reads as Ended, one created at 40001 as Pending. A
    // claimed row does not expire, and unknown state text reads as Ended.
    r.state = state == "claimed" ? SessionState::Claimed
              : state == "pending" && r.createdAtMs > expiredBefore ? SessionState::Pending
                                                                     : SessionState::Ended;
    return r;
}

}  // namespace

SessionRecord SessionStore::insert(const protocol::Uuid &hostId, const protocol::Uuid &clientId,
                                   const std::string &clientDisplayName, protocol::RequestRoute route,
                                   std::int64_t nowMs) {
    SessionRecord r;
    r.id = protocol::Uuid::random();
    r.hostId = hostId;
    r.clientId = clientId;
    r.clientDisplayName = clientDisplayName;
    // The room name derives from the random session id, so each session gets its own.
    r.room = "session-" + r.id.toLowerString();
    r.createdAtMs = nowMs;
    r.route = route;
    m_db.prepare("INSERT INTO sessions (id, host_id, client_id, client_display_name, room, state, created_at_ms, "
                 "route) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)")
        .bind(1, r.id.toString())
        .bind(2, hostId.toString())
        .bind(3, clientId.toString())
        .bind(4, clientDisplayName)
        .bind(5, r.room)
        .bind(6, nowMs)
        .bind(7, protocol::rawValue(route))
        .run();
    // The database assigns the cursor during the INSERT, so it is read back through the unique id
    // to complete the returned record.
    auto cursor = m_db.prepare("SELECT cursor FROM sessions WHERE id = ?");
    cursor.bind(1, r.id.toString());
    cursor.step();
    r.cursor = cursor.integer(0);
    return r;
}

std::optional<SessionRecord> SessionStore::find(const protocol::Uuid &id, std::int64_t nowMs) {
    auto s = m_db.prepare(std::string("SELECT ") + kColumns + " FROM sessions WHERE id = ?");
    s.bind(1, id.toString());
    if (!s.step()) return std::nullopt;
    return readSession(s, nowMs - m_pendingLifetimeMs);
}

std::vector<SessionRecord> SessionStore::openForHost(const protocol::Uuid &hostId, std::int64_t nowMs) {
    auto s = m_db.prepare(std::string("SELECT ") + kColumns +
                          " FROM sessions WHERE host_id = ? AND (state = 'claimed' OR (state = 'pending' AND "
                          "created_at_ms > ?)) ORDER BY cursor");
    // The query uses the same bound as readSession, so a pending row selected here also decodes as
    // Pending.
    s.bind(1, hostId.toString()).bind(2, nowMs - m_pendingLifetimeMs);
    std::vector<SessionRecord> out;
    while (s.step()) out.push_back(readSession(s, nowMs - m_pendingLifetimeMs));
    return out;
}

// Meant for claiming and ending, as every state but Claimed stamps ended_at_ms. The current state
// is not checked, so the caller decides whether the change is allowed; an unknown id updates no
// row and raises no error.
void SessionStore::setState(const protocol::Uuid &id, SessionState state, std::int64_t nowMs) {
    const char *column = state == SessionState::Claimed ? "claimed_at_ms" : "ended_at_ms";
    m_db.prepare(std::string("UPDATE sessions SET state = ?, ") + column + " = ? WHERE id = ?")
        .bind(1, stateName(state))
        .bind(2, nowMs)
        .bind(3, id.toString())
        .run();
}

void SessionStore::endOpenForHost(const protocol::Uuid &hostId, std::int64_t nowMs) {
    // Rows that have already ended are left out so that they keep their original end time. Pending
    // rows past their lifetime are still stored as pending, so they get this time as their end.
    m_db.prepare("UPDATE sessions SET state = 'ended', ended_at_ms = ? WHERE host_id = ? AND state <> 'ended'")
        .bind(1, nowMs)
        .bind(2, hostId.toString())
        .run();
}

std::vector<SessionRecord> SessionStore::history(const protocol::Uuid &hostId, std::int64_t afterCursor, int limit) {
    // The cursor bound is exclusive: passing the last cursor of one page fetches the next page
    // without repeating that row.
    auto s = m_db.prepare(std::string("SELECT ") + kColumns +
                          " FROM sessions WHERE host_id = ? AND cursor > ? ORDER BY cursor LIMIT ?");
    s.bind(1, hostId.toString()).bind(2, afterCursor).bind(3, std::int64_t{limit});
    std::vector<SessionRecord> out;
    while (s.step()) out.push_back(readSession(s, 0));
    return out;
}

}  // namespace tolvan::controlplane
