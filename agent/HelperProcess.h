#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvan::agent {

// A server process started by this agent. It is not stopped when the object goes away: a server
// outlives an agent that ends without stopping it, and the next agent's orphan cleanup ends it.
class HelperProcess {
public:
    // Starts `executable` (also its argv[0]) with `arguments` and exactly `environment`
    // ("NAME=value" entries). Standard input is /dev/null, so that a server never reads the
    // agent's command pipe; standard output and error go to `outputFd`. Fails with std::system_error.
    static HelperProcess spawn(const std::string &executable, const std::vector<std::string> &arguments,
                               const std::vector<std::string> &environment, int outputFd);

    pid_t pid() const { return m_pid; }
    // Whether the process has not exited yet; reaps it once it has.
    bool isRunning();
    // Sends SIGTERM and waits for the exit; a process still running after `grace` gets SIGKILL.
    void terminate(std::chrono::milliseconds grace);

private:
    explicit HelperProcess(pid_t pid) : m_pid(pid) {}
    pid_t m_pid;
    bool m_exited = false;
};

}  // namespace tolvan::agent
