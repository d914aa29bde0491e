#include "SqliteDatabase.h"

#include <sqlite3.h>

#include <stdexcept>

namespace tolvan::cloud {

SqliteDatabase::SqliteDatabase(const std::string &path, std::string what) : m_what(std::move(what)) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open the " + m_what);
    }
    run("PRAGMA journal_mode=WAL");
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(m_db); }

std::vector<SqliteDatabase::Row> SqliteDatabase::query(const char *sql, const std::vector<Value> &args) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(m_what + ": " + sqlite3_errmsg(m_db));
    for (std::size_t i = 0; i < args.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto *n = std::get_if<std::int64_t>(&args[i])) sqlite3_bind_int64(statement, at, *n);
        else if (const auto *s = std::get_if<std::string>(&args[i]))
            sqlite3_bind_text(statement, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(statement, at);
    }
    std::vector<Row> rows;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            switch (sqlite3_column_type(statement, c)) {
            case SQLITE_INTEGER: row.emplace_back(std::int64_t(sqlite3_column_int64(statement, c))); break;
            case SQLITE_NULL: row.emplace_back(nullptr); break;
            default: row.emplace_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(statement, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) throw std::runtime_error(m_what + ": " + sqlite3_errmsg(m_db));
    return rows;
}

void SqliteDatabase::transaction(const std::function<void()> &work) {
    run("BEGIN IMMEDIATE");
    try {
        work();
        run("COMMIT");
    } catch (const std::exception &) {
        // A failed commit may have ended the transaction itself.
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t SqliteDatabase::totalChanges() const { return sqlite3_total_changes64(m_db); }

}  // namespace tolvan::cloud
