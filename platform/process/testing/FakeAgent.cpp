// The scriptable stand-in for the host services agent, started by tests in the agent's place.
// It reads its script from "<TOLVAN_REMOTE_BUNDLE_ROOT>/fake-agent/script.json":
//   {"launches": [behaviour, ...]}: the n-th start follows the n-th behaviour, the last repeats.
// A behaviour (every member optional):
//   "ready":            the first line it writes (a line feed is added); absent: none
//   "readyAfterSignal": write that line only once SIGUSR1 arrives
//   "replies":          [reply, ...]: the n-th request line gets the n-th reply
//   "otherwise":        the reply to later requests; default: {"ready":true} to "ping", else
//                       {"restarted":false}
//   "endOfInput":       "exit" (default, status 0) or "ignore" (keep running)
//   "terminate":        "exit" (default action of SIGTERM) or "ignore" (noted, then carries on)
// A reply (every member optional):
//   "line": text written with a line feed; "write": bytes written as they are;
//   "lineOfLength": N, a JSON object {"restarted":true,"padding":"x..."} of exactly N bytes and
//   a line feed; "bytesWithoutLineFeed": N times "x";
//   "dribble": write one byte at a time, 2 ms apart; "afterSignal": write once SIGUSR1 arrives;
//   "then": "serve" (default), "exit" (with "exitStatus", default 0), "hang" (answer nothing
//   more, still read input) or "closeInput" (close standard input and wait for a signal).
// Every start n records, in the same folder: "launch-n.json" (pid, process group, arguments,
// environment in order, open descriptors and their targets), "launch-n.input" (every byte read
// from standard input) and "launch-n.events" (one word a line: "replied", "overlap" when a
// request arrived while a reply was being written, "terminate", "end-of-input").
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

extern char **environ;

using Json = nlohmann::json;

namespace {

int g_wakePipe[2] = {-1, -1};

void onSignal(int signal) {
    const char code = signal == SIGUSR1 ? 'u' : 't';
    [[maybe_unused]] const ssize_t n = ::write(g_wakePipe[1], &code, 1);
}

class Agent {
public:
    Agent(std::string folder, int index, Json behaviour)
        : m_folder(std::move(folder)), m_index(index), m_behaviour(std::move(behaviour)) {}

    [[noreturn]] void run(int argc, char **argv) {
        // Handlers first: a test signals the fake once its record is there.
        if (m_behaviour.value("terminate", "exit") == "ignore") install(SIGTERM);
        install(SIGUSR1);
        recordLaunch(argc, argv);
        if (m_behaviour.contains("ready")) {
            if (m_behaviour.value("readyAfterSignal", false)) waitForSignal();
            writeAll(m_behaviour["ready"].get<std::string>() + "\n", false);
        }
        std::string pending;
        std::size_t requests = 0;
        for (;;) {
            const auto line = nextLine(pending);
            if (!line) endOfInput();
            if (m_hung) continue;
            answer(requestReply(requests++, *line));
        }
    }

private:
    static void install(int signal) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }

    std::string path(const std::string &suffix) const {
        return m_folder + "/launch-" + std::to_string(m_index) + suffix;
    }

    void note(const std::string &event) const {
        std::ofstream(path(".events"), std::ios::app) << event << "\n";
    }

    void recordLaunch(int argc, char **argv) const {
        Json record = {{"pid", ::getpid()}, {"processGroup", ::getpgrp()}};
        record["arguments"] = Json::array();
        for (int i = 1; i < argc; ++i) record["arguments"].push_back(argv[i]);
        record["environment"] = Json::array();
        for (char **e = environ; *e; ++e) record["environment"].push_back(*e);
        record["descriptors"] = Json::object();
        if (DIR *fds = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(fds);
            while (const dirent *entry = ::readdir(fds)) {
                const int fd = std::atoi(entry->d_name);
                if (entry->d_name[0] == '.' || fd == own || fd == g_wakePipe[0] || fd == g_wakePipe[1]) continue;
                char target[4096] = {};
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                record["descriptors"][entry->d_name] = std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            ::closedir(fds);
        }
        const std::string file = path(".json");
        std::ofstream(file + ".part") << record.dump();
        std::rename((file + ".part").c_str(), file.c_str());
    }

    // Waits for SIGUSR1 while still noticing SIGTERM and the end of input.
    void waitForSignal() {
        for (;;) {
            pollfd fds[2] = {{g_wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const int n = ::poll(fds, m_inputClosed ? 1 : 2, -1);
            if (n < 0) continue;
            if (fds[0].revents & POLLIN) {
                char code = 0;
                if (::read(g_wakePipe[0], &code, 1) == 1) {
                    if (code == 'u') return;
                    note("terminate");
                }
            }
            if (!m_inputClosed && (fds[1].revents & (POLLIN | POLLHUP))) {
                char byte = 0;
                const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
                if (got == 1) {
                    m_earlyInput.push_back(byte);
                    appendInput(std::string(1, byte));
                } else {
                    endOfInput();
                }
            }
        }
    }

    std::optional<std::string> nextLine(std::string &pending) {
        if (!m_earlyInput.empty()) {
            pending += m_earlyInput;
            m_earlyInput.clear();
        }
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char code = 0;
                if (::read(g_wakePipe[0], &code, 1) == 1 && code == 't') note("terminate");
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            appendInput(std::string(buffer, static_cast<std::size_t>(got)));
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void appendInput(const std::string &bytes) const {
        std::ofstream(path(".input"), std::ios::app | std::ios::binary) << bytes;
    }

    Json requestReply(std::size_t index, const std::string &line) const {
        const Json &replies = m_behaviour.contains("replies") ? m_behaviour["replies"] : Json::array();
        if (index < replies.size()) return replies[index];
        if (m_behaviour.contains("otherwise")) return m_behaviour["otherwise"];
        const bool ping = line.find("\"ping\"") != std::string::npos;
        return {{"line", ping ? R"({"ready":true})" : R"({"restarted":false})"}};
    }

    void answer(const Json &reply) {
        std::string bytes;
        if (reply.contains("line")) bytes = reply["line"].get<std::string>() + "\n";
        if (reply.contains("write")) bytes = reply["write"].get<std::string>();
        if (reply.contains("lineOfLength")) {
            const std::string head = R"({"restarted":true,"padding":")";
            const std::size_t length = reply["lineOfLength"].get<std::size_t>();
            bytes = head + std::string(length - head.size() - 2, 'x') + "\"}\n";
        }
        if (reply.contains("bytesWithoutLineFeed")) bytes = std::string(reply["bytesWithoutLineFeed"].get<std::size_t>(), 'x');
        if (reply.value("afterSignal", false)) waitForSignal();
        writeAll(bytes, reply.value("dribble", false));
        if (!bytes.empty()) note("replied");
        const std::string then = reply.value("then", "serve");
        if (then == "exit") std::exit(reply.value("exitStatus", 0));
        if (then == "hang") m_hung = true;
        if (then == "closeInput") {
            ::close(STDIN_FILENO);
            m_inputClosed = true;
            for (;;) waitForSignal();
        }
    }

    void writeAll(const std::string &bytes, bool dribble) const {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t size = dribble ? 1 : bytes.size() - at;
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + at, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
            if (dribble && at < bytes.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                pollfd input{STDIN_FILENO, POLLIN, 0};
                if (!m_inputClosed && ::poll(&input, 1, 0) == 1 && (input.revents & POLLIN)) note("overlap");
            }
        }
    }

    [[noreturn]] void endOfInput() const {
        note("end-of-input");
        if (m_behaviour.value("endOfInput", "exit") == "exit") std::exit(0);
        for (;;) ::pause();
    }

    std::string m_folder;
    int m_index;
    Json m_behaviour;
    std::string m_earlyInput;
    bool m_hung = false;
    bool m_inputClosed = false;
};

// Claims the next launch number in the folder.
int claimLaunch(const std::string &folder) {
    for (int n = 0;; ++n) {
        const std::string claim = folder + "/launch-" + std::to_string(n) + ".claim";
        const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return n;
        }
        if (errno != EEXIST) std::exit(70);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *bundle = std::getenv("TOLVAN_REMOTE_BUNDLE_ROOT");
    if (!bundle) return 64;
    const std::string folder = std::string(bundle) + "/fake-agent";
    std::stringstream text;
    text << std::ifstream(folder + "/script.json").rdbuf();
    const Json script = Json::parse(text.str(), nullptr, false);
    if (script.is_discarded()) return 65;
    const int index = claimLaunch(folder);
    const Json &launches = script.value("launches", Json::array());
    const Json behaviour = launches.empty() ? Json::object() : launches[std::min<std::size_t>(index, launches.size() - 1)];
    Agent agent(folder, index, behaviour);
    if (::pipe2(g_wakePipe, O_CLOEXEC) != 0) return 71;
    agent.run(argc, argv);
}
