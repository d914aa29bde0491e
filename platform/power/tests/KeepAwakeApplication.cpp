// An application that keeps the computer awake with the inhibitor program of its argument, says
// "holding" and then waits to be killed.
#include "power/SystemdInhibitKeepAwake.h"
#include "process/PosixProcessLauncher.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    tolvan::process::PosixProcessLauncher launcher;
    tolvan::power::SystemdInhibitKeepAwake keepAwake(launcher, {argv[1], "/usr/bin/tail", "/proc"});
    keepAwake.start();
    std::puts("holding");
    std::fflush(stdout);
    for (;;) pause();
}
