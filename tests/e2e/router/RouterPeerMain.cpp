// The programs a router test runs inside its network namespaces:
//
//   tolvan-router-peer stun <address> <port>    the STUN server of the WAN side
//   tolvan-router-peer lan <host device id>     a host on the LAN (LanHost), one command per line
//   tolvan-router-peer connect <address> <port> the first line a TCP server there sends
//   tolvan-router-peer udp <address> <port>     the first datagram a UDP server there answers
//
// Each prints "ready" once it serves and ends when its standard input closes, so nothing
// outlives the test that started it. connect and udp print what they got and exit 0, or give
// the reason on standard error and exit 1 after at most 5 seconds.
#include "LanHost.h"
#include "StunResponder.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace tolvan::e2e::router;

constexpr int kWaitMs = 5000;

std::optional<sockaddr_in> addressOf(const char *address, const char *port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return std::nullopt;
    return to;
}

int fail(const std::string &why) {
    std::cerr << why << std::endl;
    return 1;
}

bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & events) != 0;
}

int stun(const char *address, const char *port) {
    StunResponder responder(address, static_cast<std::uint16_t>(std::stoi(port)));
    if (!responder.isOpen()) return fail(std::string("cannot bind ") + address + ":" + port);
    std::cout << "ready" << std::endl;
    responder.serveUntilReadable(STDIN_FILENO);
    return 0;
}

int connectTcp(const char *address, const char *port) {
    const auto to = addressOf(address, port);
    if (!to) return fail("bad address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&*to), sizeof *to) != 0 && errno != EINPROGRESS) {
        return fail(std::strerror(errno));
    }
    if (!waitFor(fd, POLLOUT)) return fail("connect timed out");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::strerror(error));
    std::string line;
    while (line.find('\n') == std::string::npos) {
        if (!waitFor(fd, POLLIN)) return fail("no answer");
        std::array<char, 512> buffer{};
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        line.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (line.empty()) return fail("closed without an answer");
    std::cout << line.substr(0, line.find('\n')) << std::endl;
    return 0;
}

int askUdp(const char *address, const char *port) {
    const auto to = addressOf(address, port);
    if (!to) return fail("bad address");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&*to), sizeof *to) != 0) return fail(std::strerror(errno));
    const std::string ping = "ping\n";
    if (::send(fd, ping.data(), ping.size(), 0) != static_cast<ssize_t>(ping.size())) return fail(std::strerror(errno));
    if (!waitFor(fd, POLLIN)) return fail("no answer");
    std::array<char, 512> buffer{};
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ::close(fd);
    if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "empty answer");
    const std::string answer(buffer.data(), static_cast<std::size_t>(n));
    std::cout << answer.substr(0, answer.find('\n')) << std::endl;
    return 0;
}

int lan(int argc, char **argv, const char *hostDeviceID) {
    QCoreApplication app(argc, argv);
    const QUuid id(QString::fromLatin1(hostDeviceID));
    if (id.isNull()) return fail("bad host device id");
    LanHost host(id);
    // Lines are read on a thread of their own and handed to the main loop; the end of the input
    // ends the program.
    std::thread input([&app, &host] {
        std::string line;
        while (std::getline(std::cin, line)) {
            QMetaObject::invokeMethod(
                &app, [&host, line] { host.command(line); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    std::cout << "ready" << std::endl;
    const int status = app.exec();
    input.join();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stun" && argc == 4) return stun(argv[2], argv[3]);
    if (mode == "connect" && argc == 4) return connectTcp(argv[2], argv[3]);
    if (mode == "udp" && argc == 4) return askUdp(argv[2], argv[3]);
    if (mode == "lan" && argc == 3) return lan(argc, argv, argv[2]);
    return fail("usage: tolvan-router-peer stun|connect|udp <address> <port> | lan <host device id>");
}
