#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace tolvan::cloud {

// One SQLite database file of the cloud's data folder, in WAL mode; every statement binds its
// values. Failures throw std::runtime_error naming `what` the database is. Main thread only.
class SqliteDatabase {
public:
    using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
    using Row = std::vector<Value>;

    SqliteDatabase(const std::string &path, std::string what);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    std::vector<Row> query(const char *sql, const std::vector<Value> &args = {});
    void run(const char *sql, const std::vector<Value> &args = {}) { query(sql, args); }
    // Runs `work` in one immediate transaction: committed when it returns, rolled back when it or
    // the commit throws (the exception then goes on), so that a failed write leaves the file as it
    // was and the next transaction can begin.
    void transaction(const std::function<void()> &work);
    // Rows changed by statements since the database was opened.
    std::int64_t totalChanges() const;
    static const std::string &text(const Row &row, std::size_t i) { return std::get<std::string>(row[i]); }

private:
    sqlite3 *m_db = nullptr;
    std::string m_what;
};

}  // namespace tolvan::cloud
