#pragma once

namespace tolvan::controlplane {

class Database;

// Brings the schema to the current version (PRAGMA user_version), one step per version, each in
// its own transaction. A database newer than this build is refused (DatabaseError).
void migrateSchema(Database &db);

inline constexpr int kSchemaVersion = 3;

}  // namespace tolvan::controlplane
