#pragma once
#include "Statement.h"

#include <string>
#include <string_view>

struct sqlite3;

namespace tolvan::controlplane {

// The service's SQLite database: opened (and created with mode 0600) at its path, its schema
// brought to the current version, every commit synchronous, so a crash loses no committed write.
// Rollback-journal mode on purpose: the host application may replace the file while the service
// is stopped, and a left-over write-ahead log would then be applied to the wrong database.
class Database {
public:
    explicit Database(const std::string &path);  // throws DatabaseError
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    Statement prepare(std::string_view sql) { return Statement(m_db, sql); }
    void execute(std::string_view sql);  // statements without parameters only

private:
    sqlite3 *m_db = nullptr;
};

// BEGIN IMMEDIATE on construction; commit() makes it durable; destruction without commit() rolls back.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Database &m_db;
    bool m_done = false;
};

}  // namespace tolvan::controlplane
