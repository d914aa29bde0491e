/*
 * Starts the auth emulator as a child process and builds the addresses at which clients and tests
 * reach it. The constructor checks the network and the program, prepares a private folder with a
 * generated firebase.json, starts the process there and reads its output until it reports ready.
 * The port chosen for the configuration also goes into the base URL, from which endpoints() and
 * emulatorUrl() derive theirs. The destructor stops the process.
 */
#include "identity/testing/IdentityEmulator.h"

#include "async/ProcessLines.h"
#include "async/testing/RunTask.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QTcpServer>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tolvan::identity {
namespace {

// Listening on port 0 makes the system pick an unused port. The probe closes on return, which
// frees the port for the emulator to bind.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

}  // namespace

bool onlyLoopbackIsReachable() {
    // /proc/self/net/dev lists the interfaces of this process's own network namespace.
    QFile devices(QStringLiteral("/proc/self/net/dev"));
    // An unreadable list counts as not isolated, so the constructor refuses to start.
    if (!devices.open(QIODevice::ReadOnly)) return false;
    const auto lines = devices.readAll().split('\n');
    // The first two lines are column headings. A line such as "  eth0: 1500 ..." yields "eth0" and
    // so false; the empty piece after the last newline is skipped.
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const auto name = lines[i].split(':').value(0).trimmed();
        if (!name.isEmpty() && name != "lo") return false;
    }
    return true;
}

IdentityEmulator::IdentityEmulator(QString firebase, QString workDir, QString projectId)
    : m_projectId(std::move(projectId)) {
    // Checked before any folder or process is made, so a refusal leaves nothing behind.
    if (!onlyLoopbackIsReachable())
        throw std::runtime_error("the identity emulator runs only in a loopback-only network namespace "
                                 "(scripts/netns-run)");
    if (!QFile::exists(firebase))
        throw std::runtime_error("no identity emulator at " + firebase.toStdString() + "; run scripts/bootstrap");
    const QDir dir(workDir);
    for (const char *folder : {"home", "tmp"})
        if (!dir.mkpath(QString::fromLatin1(folder))) throw std::runtime_error("cannot make the emulator's folders");
    const auto port = freeLoopbackPort();
    const auto endpoint = [](quint16 p) { return nlohmann::json{{"host", "127.0.0.1"}, {"port", p}}; };
    // nlohmann reads a brace list of pairs that start with a string as an object, so this becomes
    // {"emulators": {"auth": {...}, ...}}.
    const nlohmann::json config{{"emulators",
                                 {{"auth", endpoint(port)},
                                  {"hub", endpoint(freeLoopbackPort())},
                                  {"logging", endpoint(freeLoopbackPort())},
                                  {"ui", {{"enabled", false}}},
                                  {"singleProjectMode", true}}}};
    QFile file(dir.filePath(QStringLiteral("firebase.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(config.dump(2))) < 0)
        throw std::runtime_error("cannot write firebase.json");
    // Closing flushes the buffered text, so the file is complete before the child process reads
    // it.
    file.close();

    // Starts from the inherited environment, so PATH and the like still work, and redirects just
    // the places where the tool keeps its own files.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("NO_UPDATE_NOTIFIER"), QStringLiteral("1"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setWorkingDirectory(workDir);
    // Error output joins the normal output, so the loop below sees both and can put them into the
    // exception.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(firebase, {"emulators:start", "--only", "auth", "--project", m_projectId});
    QByteArray output;
    // The limit of 60 seconds applies to one line, not to the whole start. If this throws, the
    // destructor of this class does not run, as construction never finished; m_process is still
    // destroyed, and QProcess kills a running child then.
    for (;;) {
        // Node takes a while between its lines when the machine is busy.
        const auto line = async::runTask(async::readLine({}, *m_process), std::chrono::seconds(60));
        if (!line) throw std::runtime_error("the identity emulator did not start:\n" + output.toStdString());
        output += *line + '\n';
        if (line->contains("All emulators ready")) break;
    }
    m_baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
}

IdentityEmulator::~IdentityEmulator() {
    // Asks politely first and allows ten seconds for an orderly end before killing. The last wait
    // collects the killed process, and returns at once if it has already ended.
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) m_process->kill();
    m_process->waitForFinished();
}

IdentityEndpoints IdentityEmulator::endpoints(const QString &apiKey) const {
    // The emulator serves several services on one port and tells them apart by the service's host
    // name as the first part of the path.
    return {m_baseUrl + "/identitytoolkit.googleapis.com/v1", m_baseUrl + "/identitytoolkit.googleapis.com/v2",
            m_baseUrl + "/securetoken.googleapis.com/v1/token", apiKey};
}

// `path` is appended as it is, so it has to bring its own leading slash.
QString IdentityEmulator::emulatorUrl(const QString &path) const {
    return m_baseUrl + "/emulator/v1/projects/" + m_projectId + path;
}

}  // namespace tolvan::identity
