#pragma once
#include "process/ChildProcess.h"
#include "process/FileDescriptor.h"

namespace tolvan::process {

// A child of this process, watched through a pidfd where the kernel has them (signals then never
// reach a reused pid), else through its pid.
class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(pid_t pid);

    pid_t pid() const override { return m_pid; }
    bool isRunning() override;
    std::optional<ExitStatus> exitStatus() const override { return m_exit; }
    void signal(int signal) override;
    bool waitForExit(std::chrono::milliseconds timeout) override;

private:
    pid_t m_pid;
    FileDescriptor m_pidfd;
    std::optional<ExitStatus> m_exit;
};

}  // namespace tolvan::process
