#pragma once
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace tolvan::process {

// How a process ended, as waitpid(2) told it.
struct ExitStatus {
    bool signalled = false;  // ended by a signal
    int code = 0;            // the exit status, or the signal's number when signalled
    friend bool operator==(const ExitStatus &, const ExitStatus &) = default;
};

// A process that a ProcessLauncher started. It is reaped once it is seen to have exited, and a
// reaped process is never signalled (its pid may belong to another process by then). Destroying
// the object neither stops nor reaps the process. Calls block only where they say so; any thread,
// one at a time.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual pid_t pid() const = 0;
    // Whether it has not exited yet; reaps it when it has.
    virtual bool isRunning() = 0;
    // How it ended; none until it has been reaped.
    virtual std::optional<ExitStatus> exitStatus() const = 0;
    // Sends `signal` while the process has not been reaped.
    virtual void signal(int signal) = 0;
    // Blocks until it has exited, then reaps it and returns true; false once `timeout` has passed
    // first. A zero timeout only looks.
    virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
};

}  // namespace tolvan::process
