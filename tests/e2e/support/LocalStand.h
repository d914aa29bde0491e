#pragma once
// The local stand-ins of a whole application run, for the tests and benchmarks that start
// tolvan-remote from the bundle: tolvan-cloud on the build's port with the build's TLS files (the
// bundle's control plane trusts that cloud) and a state of its own, an account signed up and verified through the
// cloud's outbox, pebble, the fake router on the ports of the embedded settings, and the
// application with its own home folder and settings. Everything runs on the main loop; the
// fixed ports want a network namespace of the caller's own.
#include "PebbleCA.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "identity/RestIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::e2e {

using namespace std::chrono_literals;

using async::eventually;

// A child process whose output (both streams) is kept, and copied to the test's standard error
// with its name in front, so that a failure shows what the child said.
class Child {
public:
    Child(QString name, QString program, QStringList arguments, const QProcessEnvironment &environment)
        : m_name(std::move(name)) {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardInputFile(QProcess::nullDevice());
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            const QByteArray bytes = m_process.readAll();
            m_output += bytes;
            for (const auto &line : bytes.split('\n'))
                if (m_echo && !line.isEmpty()) std::fprintf(stderr, "[%s] %s\n", qPrintable(m_name), line.constData());
        });
        m_process.start();
        m_process.waitForStarted();
    }
    ~Child() { terminate(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits until the output has a line matching `pattern` after `from` bytes; its offset past
    // the match, or none.
    std::optional<qsizetype> waitFor(const QRegularExpression &pattern, std::chrono::milliseconds limit,
                                     qsizetype from = 0) {
        std::optional<qsizetype> end;
        eventually(
            [&] {
                const auto match = pattern.match(QString::fromUtf8(m_output), from);
                if (match.hasMatch()) end = match.capturedEnd();
                return end || m_process.state() == QProcess::NotRunning;
            },
            limit);
        return end;
    }
    std::optional<qsizetype> waitFor(const QString &text, std::chrono::milliseconds limit, qsizetype from = 0) {
        return waitFor(QRegularExpression(QRegularExpression::escape(text)), limit, from);
    }
    QString output() const { return QString::fromUtf8(m_output); }
    // Stops the copy to standard error.
    void quiet() { m_echo = false; }
    qsizetype size() const { return m_output.size(); }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    // SIGTERM and the exit status, or none when it did not end within `limit`.
    std::optional<int> terminate(std::chrono::milliseconds limit = 30s) {
        if (m_process.state() == QProcess::NotRunning) return m_process.exitCode();
        m_process.terminate();
        if (!eventually([&] { return m_process.state() == QProcess::NotRunning; }, limit)) {
            m_process.kill();
            m_process.waitForFinished();
            return std::nullopt;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? std::optional(m_process.exitCode()) : std::nullopt;
    }

private:
    QString m_name;
    QProcess m_process;
    QByteArray m_output;
    bool m_echo = true;
};

inline QProcessEnvironment minimalEnvironment() {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return environment;
}

// The pid of the agent's server whose executable path ends in `executableSuffix`, from the agent's
// record of them in the application's home `home`; -1 when none is recorded.
pid_t agentServerPid(const QString &home, const QString &executableSuffix);

// The stand-ins and the account; the constructor throws std::runtime_error when one cannot start.
class LocalStand {
public:
    LocalStand();

    // Starts the fake router on the ports of the embedded settings, with `refusals` among
    // --no-upnp, --no-pcp and --no-natpmp; through `launcher` (a command that runs the rest of
    // its arguments, such as `ip netns exec NAME`) when given.
    void startRouter(QStringList refusals = {}, QStringList launcher = {});
    void stopRouter() { m_router.reset(); }
    // Starts the application with a new home folder below `home` (made when missing), whose
    // settings take the embedded defaults but for the keychain, the account and pebble's roots;
    // it shares the X display `xDisplay` (none when empty). `extraSettings` is appended to its
    // settings file; `launcher` as for startRouter.
    std::unique_ptr<Child> startApplication(const QString &home, const QString &xDisplay = {},
                                            const QString &extraSettings = {}, QStringList launcher = {});

    identity::RestIdentityClient &identity() { return *m_identity; }
    const std::shared_ptr<http::NetworkHttpClient> &http() const { return m_http; }
    async::SystemClock &clock() { return m_clock; }
    hostservices::PebbleCA &pebble() { return m_pebble; }
    const std::string &userID() const { return m_uid; }

private:
    void signUpVerified();

    QTemporaryDir m_dir;
    hostservices::PebbleCA m_pebble;
    async::SystemClock m_clock;
    keychain::InMemoryKeychain m_keychain;
    std::shared_ptr<http::NetworkHttpClient> m_http;
    std::unique_ptr<identity::RestIdentityClient> m_identity;
    QString m_email;
    const QString m_password = QStringLiteral("a local password");
    std::string m_uid;
    std::unique_ptr<Child> m_cloud;
    std::unique_ptr<Child> m_router;
};

}  // namespace tolvan::e2e
