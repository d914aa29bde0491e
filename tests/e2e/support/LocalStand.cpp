/*
 * Brings up a local cloud for end-to-end tests and signs up one verified account in it, then
 * starts a fake router or the application against it on request. The constructor does the cloud
 * part in a fixed order: TLS files, cloud process, HTTP client that trusts its CA, identity
 * client, account. startApplication passes that account and the certificate files to the program
 * through a settings file. Setup steps that fail throw std::runtime_error.
 */
#include "LocalStand.h"

#include "CloudCertificates.h"
#include "CloudSettings.h"
#include "async/testing/RunTask.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QUuid>

#include <stdexcept>

namespace tolvan::e2e {
namespace {

// Thrown from the constructor, this still destroys the members built so far, but ~LocalStand does
// not run.
void require(bool condition, const char *what) {
    if (!condition) throw std::runtime_error(what);
}

// Replaces an existing file; a short write counts as a failure.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    require(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), "a file cannot be written");
}

}  // namespace

LocalStand::LocalStand() {
    require(m_pebble.started(), "pebble did not start");
    // The cloud's state is this stand's own; its TLS files are the build's, which the bundle's
    // control plane trusts. Stands in parallel namespaces share them, so they are made under a lock.
    const QString shared = QString::fromUtf8(settings::kCloudDataDir);
    const QString data = m_dir.filePath(QStringLiteral("cloud"));
    require(QDir().mkpath(shared) && QDir().mkpath(data + "/tls"), "the cloud's folders cannot be made");
    {
        // Held over the copying too, so no other stand can be creating the files while they are
        // read; released before the cloud starts.
        QLockFile lock(shared + "/tls.lock");
        require(lock.lock(), "the cloud's TLS files cannot be locked");
        (void)cloud::loadOrCreateServerTls(shared);
        for (const char *name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
            const QString file = QStringLiteral("/tls/") + QLatin1String(name);
            require(QFile::copy(shared + file, data + file), "the cloud's TLS files cannot be copied");
        }
    }
    m_cloud = std::make_unique<Child>(
        "cloud", TOLVAN_CLOUD_EXECUTABLE,
        QStringList{"--data-dir", data, "--port", QString::number(settings::kCloudPort), "--serve-outbox"},
        minimalEnvironment());
    // The requests below need a listening server, so startup waits up to 20 seconds for this line.
    require(m_cloud->waitFor(QStringLiteral("listening on"), 20s).has_value(), "tolvan-cloud did not start");
    QFile ca(QString::fromUtf8(settings::kCloudCaFile));
    require(ca.open(QIODevice::ReadOnly), "the cloud's CA cannot be read");
    m_http = std::make_shared<http::NetworkHttpClient>(m_clock, QSslCertificate::fromData(ca.readAll()));
    m_identity = std::make_unique<identity::RestIdentityClient>(
        *m_http, m_keychain, m_clock,
        identity::IdentityEndpoints{settings::kIdentityBaseUrl, settings::kIdentityV2BaseUrl,
                                    settings::kIdentityTokenUrl, settings::kIdentityApiKey});
    // Comes last because it talks to the running cloud through both clients.
    signUpVerified();
}

void LocalStand::signUpVerified() {
    // Twelve hex digits of a random UUID keep the address distinct, so the outbox search below
    // finds this account's mail.
    m_email = QStringLiteral("host-%1@tolvan.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    const auto user = async::runTask(m_identity->createUser({}, m_email, m_password));
    m_uid = user.uid.toStdString();
    async::runTask(m_identity->sendEmailVerification({}, {}));
    http::HttpRequest outboxRequest;
    outboxRequest.url = QStringLiteral("https://127.0.0.1:%1/identity/outbox").arg(settings::kCloudPort);
    const auto outbox = async::runTask(m_http->send(outboxRequest, {}));
    http::HttpRequest follow;
    // The outbox can hold mail to other addresses. If several messages match, the last one's link
    // is followed.
    for (const auto &message : QJsonDocument::fromJson(outbox.body).object()["messages"].toArray())
        if (message.toObject()["to"].toString() == m_email) follow.url = message.toObject()["link"].toString();
    require(!follow.url.isEmpty(), "no verification mail");
    require(async::runTask(m_http->send(follow, {})).status == 200, "the verification link failed");
    async::runTask(m_identity->reloadUser({}));
    async::runTask(m_identity->idToken({}, true));  // one that says the address is verified
}

void LocalStand::startRouter(QStringList refusals, QStringList launcher) {
    QStringList command = launcher << TOLVAN_FAKE_ROUTER << "--external" << "127.0.0.2" << "--gateway-port" << "45351"
                                   << "--ssdp-port" << "41900";
    command += refusals;
    // The first word is the program, the rest its arguments. With an empty launcher that is the
    // router itself; with "ip netns exec lan" it is "ip", and the router's path becomes an
    // argument.
    const QString program = command.takeFirst();
    m_router = std::make_unique<Child>("router", program, command, minimalEnvironment());
    require(m_router->waitFor(QStringLiteral("tolvan-fake-router: gateway"), 10s).has_value(),
            "the fake router did not start");
}

// Looks the process up in the JSON list under the application's data folder, by the end of its
// executable path. The first match wins; -1 means no file or no match, which a caller may see
// while the application is still starting.
pid_t agentServerPid(const QString &home, const QString &executableSuffix) {
    QFile file(QDir(home).filePath(QStringLiteral("data/TolvanRemoteHostServices/host-helper-processes.json")));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const auto &entry : QJsonDocument::fromJson(file.readAll()).array())
        if (entry.toObject()["executablePath"].toString().endsWith(executableSuffix))
            return entry.toObject()["pid"].toInt();
    return -1;
}

// Can be called again with the same home: the settings are rewritten for this stand's account,
// while other files there, such as keychain.json, are left alone.
std::unique_ptr<Child> LocalStand::startApplication(const QString &home, const QString &xDisplay,
                                                    const QString &extraSettings, QStringList launcher) {
    const QDir dir(home);
    require(dir.mkpath("data") && dir.mkpath("config/tolvan-remote") && dir.mkpath("runtime"),
            "the application's home cannot be made");
    // mkpath leaves the mode to the umask, but XDG_RUNTIME_DIR has to be accessible to its owner
    // alone (0700).
    QFile::setPermissions(dir.filePath("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(dir.filePath("issuing-root.pem"), m_pebble.issuingRoot().toPem());
    // extraSettings follows the [cloud] section, so keys in it without a section header of their
    // own land in [cloud].
    writeFile(dir.filePath("config/tolvan-remote/settings.ini"),
              QStringLiteral("[keychain]\nfile=%1\n[signIn]\nemail=%2\npassword=%3\n"
                             "[acme]\nroot=%4\nissuingRoot=%5\n[cloud]\ncaFile=%6\n")
                  .arg(dir.filePath("keychain.json"), m_email, m_password, m_pebble.listenerRootFile(),
                       dir.filePath("issuing-root.pem"), QString::fromUtf8(settings::kCloudCaFile))
                  .toUtf8() +
                  extraSettings.toUtf8());
    auto environment = minimalEnvironment();
    environment.insert("HOME", home);
    environment.insert("XDG_DATA_HOME", dir.filePath("data"));
    environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    environment.insert("XDG_CACHE_HOME", dir.filePath("cache"));
    environment.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    if (!xDisplay.isEmpty()) environment.insert("DISPLAY", xDisplay);
    QStringList command = launcher << TOLVAN_BUNDLE_DIR "/Contents/MacOS/tolvan-remote";
    const QString program = command.takeFirst();
    // Returns without waiting for the application to be ready; the caller owns the process and
    // does the waiting.
    return std::make_unique<Child>("app", program, command, environment);
}

}  // namespace tolvan::e2e
