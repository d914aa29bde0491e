#include "MediaKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace tolvan::mediaserver {

std::map<std::string, std::string> MediaKeyFile::read(const std::string &path) {
    // Opened first and checked through the descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open the key file");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("the key file is not a regular file");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        throw std::runtime_error("the key file may be read or written by others; it must be mode 0600");
    }
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);

    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto separator = line.find(": ");
        if (separator == std::string::npos || separator == 0 || separator + 2 == line.size()) {
            throw std::runtime_error("the key file has a line that is not \"<key>: <secret>\"");
        }
        keys[line.substr(0, separator)] = line.substr(separator + 2);
    }
    if (keys.empty()) throw std::runtime_error("the key file holds no key");
    return keys;
}

}  // namespace tolvan::mediaserver
