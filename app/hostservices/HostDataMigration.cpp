/*
 * Copies the control plane's database from a former data directory into the current one, provided
 * that the former holds a host and the current has no devices to lose. migrateHostData decides by
 * counting rows, then goes through a snapshot next to the target: back up, count again, restrict
 * the mode, rename. Until the rename the target is untouched, and a failure along the way removes
 * the snapshot. The SQLite helpers open and close their own handles on each path, so no connection
 * outlives a call.
 */
#include "hostservices/HostDataMigration.h"

#include "hostservices/HostDataMigrationError.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolvan::hostservices {
namespace {

using Case = HostDataMigrationError::Case;
constexpr const char *kUnknownError = "Unknown SQLite error";

std::string pathOf(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Follows symbolic links, and any failure of stat counts as absent.
bool itemExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Opens `path` with `flags`; on failure closes the handle and throws databaseOpen.
sqlite3 *open(const std::string &path, int flags) {
    sqlite3 *db = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (result == SQLITE_OK && db) return db;
    // SQLite usually hands out a handle even when opening fails. Its message belongs to that
    // handle, so it is copied before the close; closing a null handle does nothing.
    std::string message = db ? sqlite3_errmsg(db) : kUnknownError;
    sqlite3_close(db);
    throw HostDataMigrationError(Case::databaseOpen, std::move(message));
}

// Removes a file, ignoring failures, together with a rollback journal SQLite may have left.
void removeSnapshot(const std::string &snapshot) {
    ::unlink(snapshot.c_str());
    ::unlink((snapshot + "-journal").c_str());
}

}  // namespace

std::int64_t countDevices(const QString &database, const QString &filter) {
    // Without SQLITE_OPEN_CREATE a missing file fails with databaseOpen instead of turning up as a
    // new empty database.
    sqlite3 *db = open(pathOf(database), SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
    // The filter becomes part of the SQL text and is not a bound value, so it must be a fixed
    // clause; an empty one counts every row.
    const std::string sql = "SELECT COUNT(*) FROM devices " + filter.toStdString();
    sqlite3_stmt *statement = nullptr;
    // A database without a `devices` table fails here already, since preparing resolves the table
    // name.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
        !statement) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        throw HostDataMigrationError(Case::databaseQuery, std::move(message));
    }
    // COUNT yields one row even for an empty table, so any other result is an error, such as a
    // busy or damaged database.
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const std::int64_t count = sqlite3_column_int64(statement, 0);
        // Finalized before the close, because sqlite3_close refuses a connection that still has
        // statements.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }
    std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    throw HostDataMigrationError(Case::databaseQuery, std::move(message));
}

void backupDatabase(const QString &source, const QString &destination) {
    sqlite3 *from = open(pathOf(source), SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    sqlite3 *to = nullptr;
    try {
        // CREATE together with EXCLUSIVE makes an existing destination an error, so a file already
        // there is never overwritten.
        to = open(pathOf(destination),
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_FULLMUTEX);
    } catch (const HostDataMigrationError &) {
        sqlite3_close(from);
        throw;
    }
    bool copied = false;
    if (sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main")) {
        // A page count of -1 copies everything in one step, which reports SQLITE_DONE rather than
        // SQLITE_OK on success.
        const int stepped = sqlite3_backup_step(backup, -1);
        // Must run even after a failed step, as it releases the backup and with it the hold on
        // both connections.
        const int finished = sqlite3_backup_finish(backup);
        copied = stepped == SQLITE_DONE && finished == SQLITE_OK;
    }
    // Backup errors are recorded on the destination's connection, so the message is taken from
    // there, before it closes.
    std::string message = copied ? std::string() : sqlite3_errmsg(to);
    sqlite3_close(to);
    sqlite3_close(from);
    if (!copied) throw HostDataMigrationError(Case::databaseBackup, std::move(message));
}

void migrateHostData(const QString &dataDirectory, const QString &formerDataDirectory) {
    // Compares the cleaned paths as text, so "/a/b/" equals "/a/b"; links are not resolved.
    if (QDir::cleanPath(formerDataDirectory) == QDir::cleanPath(dataDirectory)) return;
    const QString former = formerDataDirectory + u'/' + kControlPlaneDatabase;
    const QString target = dataDirectory + u'/' + kControlPlaneDatabase;
    const QString snapshot = dataDirectory + u'/' + kMigrationSnapshot;
    if (!itemExists(pathOf(former))) return;
    // Counts without a filter: a single device of any kind keeps the current database, while one
    // with zero rows may be replaced.
    if (itemExists(pathOf(target)) && countDevices(target, {}) != 0) return;
    if (countDevices(former, kHostDevicesFilter) < 1) return;

    // Only a missing or empty target gets here, so a snapshot can only be left over from a run
    // that ended between the copy and the rename; it is made again.
    const std::string snapshotPath = pathOf(snapshot);
    if (itemExists(snapshotPath)) {
        removeSnapshot(snapshotPath);
        if (itemExists(snapshotPath)) {
            throw HostDataMigrationError(Case::databaseBackup, "An unfinished migration snapshot already exists.");
        }
    }
    try {
        backupDatabase(former, snapshot);
        // Checks the copy itself, so a snapshot without the host row never reaches the target's
        // name.
        if (countDevices(snapshot, kHostDevicesFilter) < 1) {
            throw HostDataMigrationError(Case::databaseBackup,
                                         "The migrated database does not contain this Mac's Host installation.");
        }
        // Done before the rename, so the database never appears under its final name with a wider
        // mode.
        if (::chmod(snapshotPath.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "Could not protect the migrated Host data");
        }
        // Both names lie in the same directory, so the rename swaps the file in one step: a reader
        // finds the old database or the complete new one.
        if (::rename(snapshotPath.c_str(), pathOf(target).c_str()) != 0) {
            throw HostDataMigrationError(Case::databaseReplace, std::strerror(errno));
        }
    } catch (...) {
        // Covers every failure above, including a failed rename; after a successful one the
        // snapshot's name no longer exists.
        removeSnapshot(snapshotPath);
        throw;
    }
}

}  // namespace tolvan::hostservices
