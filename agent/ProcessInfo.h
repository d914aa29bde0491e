#pragma once
// What /proc tells about other processes.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvan::agent::processinfo {

// The executable a process runs (links resolved), as valid UTF-8; none when the process is gone,
// is a zombie, or belongs to someone we may not inspect.
std::optional<std::string> executablePath(pid_t pid);
std::optional<pid_t> parentPid(pid_t pid);
// The processes of the calling user that run `executable` (compared with its links resolved).
std::vector<pid_t> processesOfUserRunning(const std::string &executable);

}  // namespace tolvan::agent::processinfo
