// A scriptable stand-in for the agent's servers (caddy, control-plane, livekit-server) and for the
// application the watchdog opens. Its role is the name it was started under; its behaviour comes
// from "<argv[0]>.fake", a JSON object:
//   "mode":       "serve" (default): answer HTTP on the role's health port,
//                 "silent": never listen, "exit": exit at once with status 3
//   "delayMs":    wait this long before listening (default 0)
//   "waitForFile": then listen only once this file exists
//   "status":     the HTTP status of every answer (default 200)
//   "ignoreTerm": true to ignore SIGTERM
//   "port":       listen here instead of the role's port
// Every start appends one JSON line to "<argv[0]>.launches": pid, parent pid, session id,
// arguments, environment and what standard input is.
#include "core/JsonCodec.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using tolvan::protocol::Json;

namespace {

Json readBehaviour(const std::string &path) {
    std::ifstream in(path);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    return tolvan::protocol::parseJson(text.str());
}

void recordLaunch(const std::string &path, int argc, char **argv) {
    Json record = Json::object();
    record["pid"] = ::getpid();
    record["ppid"] = ::getppid();
    record["sid"] = ::getsid(0);
    record["argv"] = Json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = Json::array();
    for (char **e = environ; *e; ++e) record["env"].push_back(*e);
    char target[4096] = {};
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    record["stdin"] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    const std::string line = tolvan::protocol::dumpJson(record) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

int portOf(const std::string &role) {
    if (role == "caddy") return 2019;
    if (role == "control-plane") return 8080;
    if (role == "livekit-server") return 7880;
    return 0;
}

[[noreturn]] void idle() {
    for (;;) ::pause();
}

[[noreturn]] void serve(int port, int status) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        ::_exit(4);  // the port is taken, as a real server would fail
    }
    const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                 " Fake\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfake";
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[1024];
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0) {
            request.append(buffer, static_cast<std::size_t>(n));
        }
        [[maybe_unused]] const ssize_t written = ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string self = argv[0];
    const Json behaviour = readBehaviour(self + ".fake");
    if (behaviour.value("ignoreTerm", false)) std::signal(SIGTERM, SIG_IGN);
    recordLaunch(self + ".launches", argc, argv);

    const std::string mode = behaviour.value("mode", std::string("serve"));
    if (mode == "exit") return 3;
    const int port = behaviour.value("port", portOf(self.substr(self.rfind('/') + 1)));
    if (mode == "silent" || port == 0) idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.value("delayMs", 0)));
    if (behaviour.contains("waitForFile")) {
        const std::string file = behaviour.at("waitForFile").get<std::string>();
        while (::access(file.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    serve(port, behaviour.value("status", 200));
}
