// tolvan-stun-server <address> <port>: the STUN server of a local run's test network. Prints
// "tolvan-stun-server: ready on <address>:<port>" once it serves, and ends on SIGTERM or SIGINT.
#include "StunResponder.h"

#include <sys/signalfd.h>

#include <csignal>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: tolvan-stun-server <address> <port>" << std::endl;
        return 2;
    }
    // The signals wait in a descriptor the server polls beside its socket.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    const int port = std::stoi(argv[2]);
    tolvan::e2e::router::StunResponder responder(argv[1], static_cast<std::uint16_t>(port));
    if (stopFd < 0 || port <= 0 || port > 65535 || !responder.isOpen()) {
        std::cerr << "tolvan-stun-server: cannot serve on " << argv[1] << ":" << argv[2] << std::endl;
        return 1;
    }
    std::cout << "tolvan-stun-server: ready on " << argv[1] << ":" << argv[2] << std::endl;
    responder.serveUntilReadable(stopFd);
    return 0;
}
