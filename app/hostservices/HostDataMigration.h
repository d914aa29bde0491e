#pragma once
#include <QString>

#include <cstdint>

namespace tolvan::hostservices {

// The copy of the control plane's database from the data directory of earlier sandboxed builds.
// Every call blocks on files and SQLite and fails with HostDataMigrationError unless it says
// otherwise; any thread.

inline const QString kControlPlaneDatabase = QStringLiteral("control-plane.sqlite3");
inline const QString kMigrationSnapshot = QStringLiteral("control-plane.sqlite3.migrating");
inline const QString kHostDevicesFilter = QStringLiteral("WHERE kind='host'");

// The rows of the `devices` table of an existing database: "SELECT COUNT(*) FROM devices "
// followed by `filter` (empty, or kHostDevicesFilter). Fails with databaseOpen or databaseQuery.
std::int64_t countDevices(const QString &database, const QString &filter);
// Copies `source` with SQLite's online backup into `destination`, a file that must not exist yet.
// Fails with databaseOpen or databaseBackup.
void backupDatabase(const QString &source, const QString &destination);
// Copies the former database into `dataDirectory` when the former one holds a host installation
// and the data directory's database is missing or holds no devices: through a verified snapshot
// (mode 0600) that replaces the target by rename. A snapshot left by an interrupted run is
// removed first. The former database is only read. Also fails with std::system_error when the
// snapshot's mode cannot be set.
void migrateHostData(const QString &dataDirectory, const QString &formerDataDirectory);

}  // namespace tolvan::hostservices
