#pragma once
#include "process/ChildProcess.h"
#include "process/FileDescriptor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::process {

// What one standard stream of a new process is connected to.
enum class Stream {
    Null,     // the null device
    Pipe,     // a new pipe; the parent gets the other end
    Inherit,  // the parent's own stream
};

struct SpawnRequest {
    std::string executable;                                         // path of the program, also its argv[0]
    std::vector<std::string> arguments;                             // after argv[0]
    std::vector<std::pair<std::string, std::string>> environment;   // exactly these, in this order
    Stream input = Stream::Null;
    Stream output = Stream::Null;
    Stream error = Stream::Null;
    // In a process group of its own, so that signals meant for the parent's group (a terminal's
    // Ctrl-C) do not reach it.
    bool ownProcessGroup = false;
};

struct SpawnedProcess {
    std::unique_ptr<ChildProcess> process;
    // The parent's ends of the pipes asked for (write end of input, read ends of the others);
    // closed descriptors for the other streams. Only the child holds the far ends.
    FileDescriptor input;
    FileDescriptor output;
    FileDescriptor error;
};

// Starts processes with an exact environment and their standard streams connected as asked. The
// new process starts with every signal at its default action and none blocked, and inherits no
// descriptor of the parent but its three standard streams.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Fails with std::system_error carrying the system's error of the launch.
    virtual SpawnedProcess spawn(const SpawnRequest &request) = 0;
};

}  // namespace tolvan::process
