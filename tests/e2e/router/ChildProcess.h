#pragma once
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::e2e::router {

// A program the test started, with a pipe to its standard input and its standard output either
// as a pipe or into a file (for chatty daemons, which would block on a full pipe); standard
// error always goes to `logFile`. The kernel kills it when the test process dies, so a crashed
// test leaves no program running; otherwise stop() or the destructor ends it by its pid.
class ChildProcess {
public:
    enum class Output { pipe, log };

    ChildProcess(const QStringList &command, const QString &logFile, Output output = Output::pipe);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool isRunning() const { return m_process->state() == QProcess::Running; }
    qint64 pid() const { return m_pid; }
    void send(const std::string &line);
    // The next line of standard output without its line feed; none after `timeout` or at its end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it has not exited after `grace`; nothing once it has ended.
    void stop(std::chrono::milliseconds grace);

    struct Result {
        int status = -1;  // -1: did not start, crashed or timed out
        std::string output;
    };
    // Runs a short command to its end, standard output and error together.
    static Result run(const QStringList &command, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
};

}  // namespace tolvan::e2e::router
