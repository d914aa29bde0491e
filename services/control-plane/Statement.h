#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvan::controlplane {

// One prepared statement with positional parameters (1-based), bound only through bind().
class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::string_view text);
    Statement &bindBlob(int index, std::string_view bytes);
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, std::optional<std::int64_t> value);
    Statement &bindNull(int index);

    bool step();  // true while a row is available; throws DatabaseError on failure
    void run();   // steps to the end

    std::string text(int column) const;
    std::string blob(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;

private:
    void check(int rc) const;
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

}  // namespace tolvan::controlplane
