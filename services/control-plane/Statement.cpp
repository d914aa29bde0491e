/*
 * Wraps one SQLite statement from preparation to release and turns SQLite error codes into
 * DatabaseError. Values are bound first, then step() moves to a row, and the column readers apply
 * to that row until the next step. Parameters count from 1, but result columns count from 0.
 */
#include "Statement.h"

#include "DatabaseError.h"

#include <sqlite3.h>

namespace tolvan::controlplane {

Statement::Statement(sqlite3 *db, std::string_view sql) : m_db(db) {
    // If preparation fails, the constructor throws and the destructor does not run; SQLite leaves
    // m_stmt null then, so nothing leaks.
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr));
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(m_db));
}

Statement &Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may bind
    // temporaries such as the result of toString().
    check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement &Statement::bindBlob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement &Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
}

Statement &Statement::bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bindNull(int index) {
    check(sqlite3_bind_null(m_stmt, index));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(sqlite3_errmsg(m_db));
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    // The pointer is null for SQL NULL, which therefore reads as an empty string. The length is
    // asked for after the text, once any conversion has been done, and keeps embedded zero bytes.
    const auto *p = sqlite3_column_text(m_stmt, column);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
             : std::string();
}

std::string Statement::blob(int column) const {
    const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

// SQL NULL reads as 0 here; optionalInteger tells the two apart.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(m_stmt, column);
}

}  // namespace tolvan::controlplane
