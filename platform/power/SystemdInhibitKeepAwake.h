#pragma once
#include "power/KeepAwake.h"

#include <memory>
#include <string>

namespace tolvan::process {
class ChildProcess;
class ProcessLauncher;
}  // namespace tolvan::process

namespace tolvan::power {

// Keeps the computer awake with logind's inhibitor lock: "systemd-inhibit --what=idle:sleep
// --mode=block" holding the lock for a "tail --pid" of this process, so the lock goes when the
// application ends, whichever way it ends. Another keep-awake process is any other
// "systemd-inhibit" process (found by its name under /proc, as "pgrep -x" would, without starting
// a process every time it is asked) that holds idle or sleep, as its command line there tells; its
// "--who" names it. The launcher must outlive it.
class SystemdInhibitKeepAwake final : public KeepAwake {
public:
    struct Programs {
        std::string systemdInhibit = "/usr/bin/systemd-inhibit";
        std::string tail = "/usr/bin/tail";
        std::string procRoot = "/proc";
    };

    explicit SystemdInhibitKeepAwake(process::ProcessLauncher &launcher) : SystemdInhibitKeepAwake(launcher, {}) {}
    SystemdInhibitKeepAwake(process::ProcessLauncher &launcher, Programs programs);
    ~SystemdInhibitKeepAwake() override;

    void start() override;
    bool isRunning() override;
    void stop() override;
    std::optional<ExternalKeepAwake> findExternal() override;

private:
    process::ProcessLauncher &m_launcher;
    Programs m_programs;
    std::unique_ptr<process::ChildProcess> m_process;
};

}  // namespace tolvan::power
