#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvan::httpd::testing {

// A stand-in service run as a child process with exactly the given environment. Its standard
// output is read for the line "...listening on <host>:<port>"; standard error is the test's.
class ServiceProcess {
public:
    ServiceProcess(std::string executable, std::vector<std::string> arguments, std::map<std::string, std::string> environment);
    ~ServiceProcess();  // SIGKILL if still running
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Waits for the listening line; returns its port, or none when the process exits first or the deadline passes.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // SIGTERM, then waits up to `deadline`; the exit status, or none when it did not exit in time.
    std::optional<int> terminate(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    void kill();  // SIGKILL and reap: a crash
    // Waits for the process to exit on its own; the exit status, or none when the deadline passes.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline);
    pid_t pid() const { return m_pid; }

    // From /proc: the resident memory now and at its peak, and the CPU time used so far.
    std::int64_t residentKiB() const { return statusKiB("VmRSS:"); }
    std::int64_t peakResidentKiB() const { return statusKiB("VmHWM:"); }
    std::chrono::milliseconds cpuTime() const;
    std::size_t openDescriptors() const;
    // Sets the process's descriptor limit (soft and hard).
    void limitDescriptors(unsigned long count) const;

private:
    std::int64_t statusKiB(const char *field) const;
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_output;
};

}  // namespace tolvan::httpd::testing
