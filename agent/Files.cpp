#include "Files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tolvan::agent::files {
namespace {

// Writes every byte; returns 0 or the errno of the failing call.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

void throwSystemError(const std::string &action, const std::string &path) {
    throw std::system_error(errno, std::generic_category(), action + " " + path);
}

std::string join(const std::string &base, std::string_view name) {
    std::string out = base;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool itemExists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string resolved(const std::string &path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::optional<std::string> withResolvedFolder(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return std::nullopt;
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    char folder[PATH_MAX];
    if (!::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), folder)) return std::nullopt;
    return join(folder, name);
}

bool isInsideDirectory(const std::string &path, const std::string &directory) {
    const auto entry = withResolvedFolder(path);
    char root[PATH_MAX];
    if (!entry || !::realpath(directory.c_str(), root)) return false;
    const std::size_t slash = entry->rfind('/');
    const std::string folder = slash == 0 ? "/" : entry->substr(0, slash);
    const std::string rootPath(root);
    return folder == rootPath || folder.starts_with(rootPath == "/" ? rootPath : rootPath + "/");
}

void createDirectories(const std::string &path, mode_t mode) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        const mode_t prefixMode = slash == std::string::npos ? mode : 0777;  // parents: the default mode
        if (!prefix.empty() && ::mkdir(prefix.c_str(), prefixMode) != 0) {
            struct stat st {};
            if (errno != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                if (errno == EEXIST) errno = ENOTDIR;
                throwSystemError("Could not create the directory", prefix);
            }
        }
        if (slash == std::string::npos) return;
    }
}

std::string readAll(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwSystemError("Could not read", path);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            errno = error;
            throwSystemError("Could not read", path);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void writeAtomically(const std::string &path, std::string_view bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = join(dir, "." + name + ".XXXXXX");
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throwSystemError("Could not write", path);
    const std::string tempPath(temp.data());
    int error = writeAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tempPath.c_str());
        errno = error;
        throwSystemError("Could not write", path);
    }
}

void setMode(const std::string &path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throwSystemError("Could not set the permissions of", path);
}

void remove(const std::string &path) {
    if (::unlink(path.c_str()) != 0) throwSystemError("Could not remove", path);
}

}  // namespace tolvan::agent::files
