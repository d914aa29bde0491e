#pragma once
#include <optional>
#include <string>

namespace tolvan::agent {

// Blocking reader of text lines from a file descriptor. A line ends at a line feed, with a carriage
// return right before it removed too; a last line without a line feed still counts.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // The next line, or none at the end of input (or on a read error).
    std::optional<std::string> next();

private:
    int m_fd;
    std::string m_buffer;
    bool m_ended = false;
};

}  // namespace tolvan::agent
