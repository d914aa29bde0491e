#pragma once
#include <exception>
#include <string>

namespace tolvan::hostservices {

// A failure of the host data migration: its case and a message (SQLite's, the system's or one of
// the migration's own sentences), shown after the case's fixed prefix.
class HostDataMigrationError : public std::exception {
public:
    enum class Case { databaseOpen, databaseQuery, databaseBackup, databaseReplace };

    HostDataMigrationError(Case c, std::string message);

    Case errorCase() const { return m_case; }
    const std::string &message() const { return m_message; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    std::string m_message;
    std::string m_text;
};

}  // namespace tolvan::hostservices
