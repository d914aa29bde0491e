/*
 * Brings an opened SQLite database up to kSchemaVersion by running SQL steps in order. The version
 * number stored in the database picks the first step, since a step's index in the array is the
 * version it starts from. A new database runs the whole list, and one that is up to date runs
 * nothing. Each step commits together with its new version number, so an upgrade that stops
 * halfway resumes at the step that did not finish.
 */
#include "SchemaMigrations.h"

#include "Database.h"
#include "DatabaseError.h"

#include <array>
#include <string>

namespace tolvan::controlplane {
namespace {

// Step N takes the schema from version N to N + 1. Steps are never edited once shipped.
constexpr std::array<const char *, kSchemaVersion> kSteps{
    R"sql(
    CREATE TABLE devices (
        id TEXT PRIMARY KEY,                 -- canonical upper-case UUID
        kind TEXT NOT NULL CHECK (kind IN ('host', 'client')),
        owner_id TEXT NOT NULL,              -- the account's user id
        display_name TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL,
        last_seen_at_ms INTEGER,             -- hosts: the last status request
        signed_out INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE sessions (
        cursor INTEGER PRIMARY KEY AUTOINCREMENT,
        id TEXT NOT NULL UNIQUE,
        host_id TEXT NOT NULL REFERENCES devices(id),
        client_id TEXT NOT NULL REFERENCES devices(id),
        client_display_name TEXT NOT NULL,
        room TEXT NOT NULL,
        state TEXT NOT NULL CHECK (state IN ('pending', 'claimed', 'ended')),
        created_at_ms INTEGER NOT NULL,
        claimed_at_ms INTEGER,
        ended_at_ms INTEGER
    );
    CREATE INDEX sessions_by_host_state ON sessions(host_id, state);
    CREATE TABLE credentials (
        id TEXT PRIMARY KEY,                 -- the lookup part of the credential text
        device_id TEXT REFERENCES devices(id) ON DELETE CASCADE,
        session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
        salt BLOB NOT NULL,
        hash BLOB NOT NULL,                  -- keyed hash of salt and secret; the secret is never stored
        created_at_ms INTEGER NOT NULL,
        CHECK ((device_id IS NULL) <> (session_id IS NULL))
    );
    CREATE INDEX credentials_by_device ON credentials(device_id);
    CREATE TABLE media_routes (
        host_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
        public_ipv4 TEXT NOT NULL,
        private_ipv4 TEXT NOT NULL,
        updated_at_ms INTEGER NOT NULL
    );
    )sql",
    // An account's devices are looked up by owner.
    R"sql(
    CREATE INDEX devices_by_owner_kind ON devices(owner_id, kind);
    )sql",
    // How the controller asked for each session; the host serves a direct one on its tunnel.
    // Sessions from before were all asked for through the public route.
    R"sql(
    ALTER TABLE sessions ADD COLUMN route TEXT NOT NULL DEFAULT 'public' CHECK (route IN ('public', 'direct'));
    )sql",
};

int userVersion(Database &db) {
    auto statement = db.prepare("PRAGMA user_version");
    statement.step();
    return static_cast<int>(statement.integer(0));
}

}  // namespace

void migrateSchema(Database &db) {
    const int found = userVersion(db);
    // This must come before the loop: a newer version would make the loop run zero times, and the
    // service would go on with a schema it does not know.
    if (found > kSchemaVersion) {
        throw DatabaseError("the database has schema version " + std::to_string(found) + ", newer than this service's " +
                            std::to_string(kSchemaVersion));
    }
    // For example, a database at version 1 runs kSteps[1], which adds the owner index, and becomes
    // 2, then runs kSteps[2], which adds the route column, and becomes 3.
    for (int version = found; version < kSchemaVersion; ++version) {
        Transaction transaction(db);
        db.execute(kSteps[static_cast<std::size_t>(version)]);
        db.execute("PRAGMA user_version = " + std::to_string(version + 1));
        transaction.commit();
    }
}

}  // namespace tolvan::controlplane
