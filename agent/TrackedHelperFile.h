#pragma once
#include "TrackedHostHelper.h"

#include <string>
#include <vector>

namespace tolvan::agent {

// "host-helper-processes.json": a compact JSON array of the servers an agent runs, written
// atomically with mode 0600, and absent rather than empty.
class TrackedHelperFile {
public:
    explicit TrackedHelperFile(std::string path) : m_path(std::move(path)) {}

    const std::string &path() const { return m_path; }
    bool exists() const;
    // Fails with std::system_error when unreadable and protocol::DecodingError when malformed.
    std::vector<TrackedHostHelper> read() const;
    // Writes the list, or deletes the file when the list is empty. Fails with std::system_error.
    void write(const std::vector<TrackedHostHelper> &helpers) const;

private:
    std::string m_path;
};

}  // namespace tolvan::agent
