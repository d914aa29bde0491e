/*
 * Implements the closing, mode change and I/O of an owned descriptor, where -1 stands for none.
 * Reads and writes start again when a signal interrupts them, so callers do not see EINTR from
 * them.
 */
#include "process/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace tolvan::process {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    // Without this check a move onto itself would close the descriptor and leave -1.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void FileDescriptor::close() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

void FileDescriptor::setNonBlocking(bool nonBlocking) const {
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        throw std::system_error(errno, std::generic_category(), "Could not change a descriptor's mode");
    }
}

// SIGPIPE for a write to a pipe goes to the writing thread: blocked here, it stays pending, and a
// pending SIGPIPE that this write raised is taken back before the mask is restored.
ssize_t FileDescriptor::write(const void *data, std::size_t size) const {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending from before is not this write's and must stay; a second one would merge
    // with it.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written = 0;
    do {
        written = ::write(m_fd, data, size);
    } while (written < 0 && errno == EINTR);
    // Saved because the signal calls below can overwrite errno.
    const int error = errno;

    if (written < 0 && error == EPIPE && !alreadyPending) {
        // A zero timeout takes the pending signal without blocking.
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

ssize_t FileDescriptor::read(void *data, std::size_t size) const {
    ssize_t got = 0;
    do {
        got = ::read(m_fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace tolvan::process
