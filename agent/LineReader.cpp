#include "LineReader.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tolvan::agent {

std::optional<std::string> LineReader::next() {
    for (;;) {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (m_ended) {
            if (m_buffer.empty()) return std::nullopt;
            return std::exchange(m_buffer, {});
        }
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n > 0) m_buffer.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) m_ended = true;
    }
}

}  // namespace tolvan::agent
