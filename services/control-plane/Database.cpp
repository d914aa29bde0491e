/*
 * Opens the SQLite connection, configures it and migrates the schema before the constructor
 * returns, reporting failures as DatabaseError. Transaction issues its BEGIN, COMMIT and ROLLBACK
 * through execute() on that same connection.
 */
#include "Database.h"

#include "DatabaseError.h"
#include "SchemaMigrations.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace tolvan::controlplane {

Database::Database(const std::string &path) {
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw DatabaseError(message);
    }
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    // A throwing constructor never runs the destructor, so the handle is closed here.
    try {
        sqlite3_busy_timeout(m_db, 5000);
        execute("PRAGMA journal_mode=DELETE");
        execute("PRAGMA synchronous=FULL");
        execute("PRAGMA foreign_keys=ON");
        migrateSchema(*this);
    } catch (...) {
        sqlite3_close(m_db);
        throw;
    }
}

Database::~Database() { sqlite3_close(m_db); }

void Database::execute(std::string_view sql) {
    char *error = nullptr;
    if (sqlite3_exec(m_db, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied before sqlite3_free() releases the text.
        const std::string message = error ? error : sqlite3_errmsg(m_db);
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

Transaction::Transaction(Database &db) : m_db(db) { m_db.execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_db.execute("ROLLBACK");
        } catch (const DatabaseError &) {
            // Nothing more to undo: SQLite already rolled back after the failure.
        }
    }
}

void Transaction::commit() {
    m_db.execute("COMMIT");
    // Reached only if COMMIT did not throw; otherwise the destructor still attempts the rollback.
    m_done = true;
}

}  // namespace tolvan::controlplane
