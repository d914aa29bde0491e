/*
 * Starts a program with posix_spawn, with its standard streams, signal state and process group set
 * as the request asks. spawn() first collects file actions and attributes, then starts the child
 * and hands the caller the process with the parent's ends of the pipes. The child's ends stay open
 * until spawn() returns.
 */
#include "process/PosixProcessLauncher.h"

#include "process/PosixChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>
#include <unistd.h>

namespace tolvan::process {
namespace {

// The pointers lead into the strings themselves, so `strings` must stay alive and unchanged until
// the spawn. The null entry marks the end for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec from the start, so that a child started by another thread does not inherit an
    // end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "Could not create a pipe");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// The far end of one standard stream, kept open until the child has its copy.
struct Connection {
    FileDescriptor childEnd;
    FileDescriptor parentEnd;
};

Connection connect(posix_spawn_file_actions_t &actions, Stream stream, int target) {
    // The child reads only its standard input, so there it gets the read end, and on the other two
    // streams the write end.
    const bool childReads = target == STDIN_FILENO;
    switch (stream) {
        case Stream::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
            return {};
        case Stream::Inherit:
            return {};
        case Stream::Pipe: {
            Pipe pipe = makePipe();
            Connection c = childReads ? Connection{std::move(pipe.readEnd), std::move(pipe.writeEnd)}
                                      : Connection{std::move(pipe.writeEnd), std::move(pipe.readEnd)};
            // The copy on the standard stream's number is not close-on-exec.
            posix_spawn_file_actions_adddup2(&actions, c.childEnd.get(), target);
            return c;
        }
    }
    return {};
}

}  // namespace

SpawnedProcess PosixProcessLauncher::spawn(const SpawnRequest &request) {
    std::vector<std::string> argv{request.executable};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> envp;
    envp.reserve(request.environment.size());
    // The child gets just these variables; nothing is added from this process's environment.
    for (const auto &[name, value] : request.environment) envp.push_back(name + "=" + value);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Frees both objects on every way out, including a throw from connect() or a failed spawn.
    struct Cleanup {
        posix_spawn_file_actions_t *actions;
        posix_spawnattr_t *attributes;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup{&actions, &attributes};

    Connection input = connect(actions, request.input, STDIN_FILENO);
    Connection output = connect(actions, request.output, STDOUT_FILENO);
    Connection error = connect(actions, request.error, STDERR_FILENO);
    // Descriptors that some library opened without close-on-exec stay with the parent.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Blocked and ignored signals survive an exec, so the child starts with none blocked and
    // default handling. SIGKILL and SIGSTOP are left out as their handling cannot be set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group numbered by its own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // The values set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int failed = ::posix_spawn(&pid, request.executable.c_str(), &actions, &attributes, argvPointers.data(),
                                     envPointers.data());
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "Could not start " + request.executable);
    return {std::make_unique<PosixChildProcess>(pid), std::move(input.parentEnd), std::move(output.parentEnd),
            std::move(error.parentEnd)};
}

}  // namespace tolvan::process
