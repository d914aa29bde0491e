/*
 * Builds the files that the host data tests start from and reads back what they leave. Databases
 * are made by SQLite itself, other files are handled as raw bytes. The functions that write create
 * missing parent folders, so a test can name a deep path at once.
 */
#include "HostDataFiles.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace tolvan::hostservices {

TemporaryHome::TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hostservices-home-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryHome::~TemporaryHome() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void makeDatabase(const std::string &path, const std::optional<std::vector<std::string>> &kinds) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
    // Gives the file real content even without a `devices` table.
    std::string sql = "CREATE TABLE other (x INTEGER); INSERT INTO other VALUES (1);";
    if (kinds) {
        sql += "CREATE TABLE devices (id TEXT PRIMARY KEY, kind TEXT NOT NULL);";
        int id = 0;
        for (const auto &kind : *kinds) {
            // Ids count up from device-1, so a kind may occur twice without breaking the primary
            // key.
            sql += "INSERT INTO devices VALUES ('device-" + std::to_string(++id) + "', '" + kind + "');";
        }
    }
    char *error = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    sqlite3_close(db);
    if (result != SQLITE_OK) throw std::runtime_error("cannot fill " + path);
}

std::string readBytes(const std::string &path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool fileExists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace tolvan::hostservices
