#include "ProcessInfo.h"

#include "Files.h"
#include "Text.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolvan::agent::processinfo {

std::optional<std::string> executablePath(pid_t pid) {
    char buffer[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return validUtf8(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<pid_t> parentPid(pid_t pid) {
    std::string stat;
    try {
        stat = files::readAll("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::system_error &) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    const char *fields = stat.c_str() + close + 4;  // skips ") S "
    char *end = nullptr;
    const long ppid = std::strtol(fields, &end, 10);
    if (end == fields) return std::nullopt;
    return static_cast<pid_t>(ppid);
}

std::vector<pid_t> processesOfUserRunning(const std::string &executable) {
    const std::string wanted = validUtf8(files::resolved(executable));
    std::vector<pid_t> out;
    DIR *proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (executablePath(static_cast<pid_t>(pid)) == wanted) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

}  // namespace tolvan::agent::processinfo
