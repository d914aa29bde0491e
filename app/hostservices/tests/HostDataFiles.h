#pragma once
// Files of the host's data directory, made by the tests: control-plane databases with real SQLite
// and a temporary home with its data directories.
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace tolvan::hostservices {

// A fresh directory, removed with everything in it.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;
    const std::string &path() const { return m_path; }
    QString qpath() const { return QString::fromStdString(m_path); }

private:
    std::string m_path;
};

// A database at `path` whose `devices` table holds one row per kind ("host", "client"); with no
// kinds at all (std::nullopt) it has no `devices` table.
void makeDatabase(const std::string &path, const std::optional<std::vector<std::string>> &kinds);
std::string readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::string &bytes);
bool fileExists(const std::string &path);
unsigned modeOf(const std::string &path);

}  // namespace tolvan::hostservices
