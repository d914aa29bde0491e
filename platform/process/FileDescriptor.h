#pragma once
#include <cstddef>
#include <sys/types.h>
#include <utility>

namespace tolvan::process {

// Owns one file descriptor and closes it when destroyed. Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Closes it now; a failure to close is ignored (the descriptor is gone either way).
    void close();
    // Fails with std::system_error.
    void setNonBlocking(bool nonBlocking) const;

    // One write(2) that never raises SIGPIPE: a pipe without a reader fails with EPIPE instead.
    // Returns the bytes written, or -1 with errno set, like write(2).
    ssize_t write(const void *data, std::size_t size) const;
    // One read(2); returns its result with errno set on -1.
    ssize_t read(void *data, std::size_t size) const;

private:
    int m_fd = -1;
};

}  // namespace tolvan::process
