#include "process/PosixChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvan::process {
namespace {

// The system calls themselves: Debian 12's C library declares its wrappers without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void sendSignal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

}  // namespace

PosixChildProcess::PosixChildProcess(pid_t pid) : m_pid(pid), m_pidfd(openPidfd(pid)) {}

bool PosixChildProcess::isRunning() {
    if (m_exit) return false;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
        if (reaped == 0) return true;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) {
            // Not our child any more (reaped elsewhere): it has exited, how is unknown.
            m_exit = ExitStatus{false, -1};
        } else if (WIFSIGNALED(status)) {
            m_exit = ExitStatus{true, WTERMSIG(status)};
        } else {
            m_exit = ExitStatus{false, WEXITSTATUS(status)};
        }
        m_pidfd.close();
        return false;
    }
}

void PosixChildProcess::signal(int signal) {
    if (m_exit) return;
    if (m_pidfd.isOpen()) {
        sendSignal(m_pidfd.get(), signal);
    } else {
        ::kill(m_pid, signal);  // unreaped, so the pid is still ours
    }
}

bool PosixChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (isRunning()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        if (m_pidfd.isOpen()) {
            // A pidfd becomes readable when its process exits.
            pollfd watched{m_pidfd.get(), POLLIN, 0};
            ::poll(&watched, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return true;
}

}  // namespace tolvan::process
