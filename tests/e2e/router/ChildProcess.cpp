#include "ChildProcess.h"

#include <QProcessEnvironment>

#include <sys/prctl.h>
#include <csignal>

namespace tolvan::e2e::router {

namespace {

// The test's environment without proxies: nothing a child sends may leave the namespaces.
QProcessEnvironment environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

void prepare(QProcess &process, const QStringList &command) {
    process.setProgram(command.front());
    process.setArguments(command.mid(1));
    process.setProcessEnvironment(environment());
    // `ip netns exec` replaces itself with the command, which therefore keeps this setting.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

}  // namespace

ChildProcess::ChildProcess(const QStringList &command, const QString &logFile, Output output)
    : m_process(std::make_unique<QProcess>()) {
    prepare(*m_process, command);
    m_process->setStandardErrorFile(logFile, QIODevice::Append);
    if (output == Output::log) m_process->setStandardOutputFile(logFile, QIODevice::Append);
    m_process->start();
    if (m_process->waitForStarted(10000)) m_pid = m_process->processId();
}

ChildProcess::~ChildProcess() {
    stop(std::chrono::seconds(10));
}

void ChildProcess::send(const std::string &line) {
    m_process->write(QByteArray::fromStdString(line + "\n"));
    m_process->waitForBytesWritten(5000);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_process->canReadLine()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_process->state() != QProcess::Running) break;
        m_process->waitForReadyRead(static_cast<int>(left.count()));
    }
    if (!m_process->canReadLine()) return std::nullopt;
    QByteArray line = m_process->readLine();
    if (line.endsWith('\n')) line.chop(1);
    return line.toStdString();
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_process->state() == QProcess::NotRunning) return;
    m_process->closeWriteChannel();
    m_process->terminate();  // SIGTERM to this child's pid
    if (!m_process->waitForFinished(static_cast<int>(grace.count()))) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

ChildProcess::Result ChildProcess::run(const QStringList &command, std::chrono::milliseconds timeout) {
    QProcess process;
    prepare(process, command);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    Result result;
    if (!process.waitForStarted(10000)) {
        result.output = process.errorString().toStdString();
        return result;
    }
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.status = process.exitCode();
    }
    result.output = process.readAll().toStdString();
    return result;
}

}  // namespace tolvan::e2e::router
