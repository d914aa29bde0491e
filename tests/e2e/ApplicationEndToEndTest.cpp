// The application itself, tolvan-remote from the bundle, against the local stand-ins: the real
// agent with its Caddy, control plane and media server, pebble as the ACME CA, the fake router
// with its forwarder on 127.0.0.2, and tolvan-cloud. The test signs up an account, lets the
// application sign it in, and watches the host's state lines on the application's standard
// error. Runs in a network namespace of its own: the agent's ports, the cloud's and pebble's
// are fixed.
#include "CloudSettings.h"
#include "PebbleCA.h"
#include "account/AccountService.h"
#include "account/EndpointRegistry.h"
#include "account/IdentityAccountUser.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "client/ControlPlaneClient.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "identity/RestIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <set>

namespace tolvan {
namespace {

using namespace std::chrono_literals;

const QString kReady = QStringLiteral("status: Ready. Open Tolvan Remote on a signed-in device.");

// Runs the main loop until `condition` holds or `limit` has passed; false then.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    QTimer wake;  // so that the loop looks again without an event of its own
    wake.start(50);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limit.count()) return false;
        QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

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
                if (!line.isEmpty()) std::fprintf(stderr, "[%s] %s\n", qPrintable(m_name), line.constData());
        });
        m_process.start();
        m_process.waitForStarted();
    }
    ~Child() { terminate(); }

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
};

QProcessEnvironment minimalEnvironment() {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return environment;
}

class ApplicationEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pebble.started());
        ASSERT_TRUE(QDir().mkpath(home("data")) && QDir().mkpath(home("config/tolvan-remote")) &&
                    QDir().mkpath(home("runtime")));
        QFile::setPermissions(home("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
        // The control plane of the bundle trusts the cloud of the build's defaults: its port, its CA.
        cloud = std::make_unique<Child>(
            "cloud", TOLVAN_CLOUD_EXECUTABLE,
            QStringList{"--data-dir", settings::kCloudDataDir, "--port", QString::number(settings::kCloudPort)},
            minimalEnvironment());
        ASSERT_TRUE(cloud->waitFor(QStringLiteral("listening on"), 20s));
        QFile ca(QString::fromUtf8(settings::kCloudCaFile));
        ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
        m_http = std::make_shared<http::NetworkHttpClient>(m_clock, QSslCertificate::fromData(ca.readAll()));
        m_identity = std::make_unique<identity::RestIdentityClient>(
            *m_http, m_keychain, m_clock,
            identity::IdentityEndpoints{settings::kIdentityBaseUrl, settings::kIdentityV2BaseUrl,
                                        settings::kIdentityTokenUrl, settings::kIdentityApiKey});
        signUpVerified();
    }

    QString home(const QString &path = {}) const { return m_home.filePath(path); }

    // A new account whose address is verified through the cloud's outbox, signed in here too.
    void signUpVerified() {
        m_email = QStringLiteral("host-%1@tolvan.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        const auto user = async::runTask(m_identity->createUser({}, m_email, m_password));
        m_uid = user.uid.toStdString();
        async::runTask(m_identity->sendEmailVerification({}, {}));
        http::HttpRequest outboxRequest;
        outboxRequest.url = QStringLiteral("https://127.0.0.1:%1/identity/outbox").arg(settings::kCloudPort);
        const auto outbox = async::runTask(m_http->send(outboxRequest, {}));
        http::HttpRequest follow;
        for (const auto &message : QJsonDocument::fromJson(outbox.body).object()["messages"].toArray())
            if (message.toObject()["to"].toString() == m_email) follow.url = message.toObject()["link"].toString();
        ASSERT_FALSE(follow.url.isEmpty());
        ASSERT_EQ(async::runTask(m_http->send(follow, {})).status, 200);
        async::runTask(m_identity->reloadUser({}));
        async::runTask(m_identity->idToken({}, true));  // one that says the address is verified
    }

    // Starts the fake router on the ports of the embedded settings.
    void startRouter(QStringList refusals = {}) {
        router = std::make_unique<Child>(
            "router", TOLVAN_FAKE_ROUTER,
            QStringList{"--external", "127.0.0.2", "--gateway-port", "45351", "--ssdp-port", "41900"} + refusals,
            minimalEnvironment());
        ASSERT_TRUE(router->waitFor(QStringLiteral("tolvan-fake-router: gateway"), 10s));
    }

    // Writes the application's settings (the embedded defaults but for the keychain, the account
    // and pebble's root) and starts it from the bundle.
    void startApplication() {
        QFile issuing(home("issuing-root.pem"));
        ASSERT_TRUE(issuing.open(QIODevice::WriteOnly));
        issuing.write(pebble.issuingRoot().toPem());
        issuing.close();
        QFile settingsFile(home("config/tolvan-remote/settings.ini"));
        ASSERT_TRUE(settingsFile.open(QIODevice::WriteOnly));
        settingsFile.write(QStringLiteral("[keychain]\nfile=%1\n[signIn]\nemail=%2\npassword=%3\n"
                                          "[acme]\nroot=%4\nissuingRoot=%5\n")
                               .arg(home("keychain.json"), m_email, m_password, pebble.listenerRootFile(),
                                    home("issuing-root.pem"))
                               .toUtf8());
        settingsFile.close();
        auto environment = minimalEnvironment();
        environment.insert("HOME", home());
        environment.insert("XDG_DATA_HOME", home("data"));
        environment.insert("XDG_CONFIG_HOME", home("config"));
        environment.insert("XDG_CACHE_HOME", home("cache"));
        environment.insert("XDG_RUNTIME_DIR", home("runtime"));
        app = std::make_unique<Child>("app", TOLVAN_BUNDLE_DIR "/Contents/MacOS/tolvan-remote", QStringList{},
                                      environment);
    }

    // The pids of the agent's servers, from the agent's record of them.
    std::set<pid_t> serverPids() const {
        QFile file(home("data/TolvanRemoteHostServices/host-helper-processes.json"));
        std::set<pid_t> pids;
        if (!file.open(QIODevice::ReadOnly)) return pids;
        const auto document = QJsonDocument::fromJson(file.readAll());
        for (const auto &entry : document.array()) pids.insert(entry.toObject()["pid"].toInt());
        return pids;
    }
    pid_t serverPid(const QString &executableSuffix) const {
        QFile file(home("data/TolvanRemoteHostServices/host-helper-processes.json"));
        if (!file.open(QIODevice::ReadOnly)) return -1;
        for (const auto &entry : QJsonDocument::fromJson(file.readAll()).array())
            if (entry.toObject()["executablePath"].toString().endsWith(executableSuffix))
                return entry.toObject()["pid"].toInt();
        return -1;
    }
    // The application's children: the agent.
    std::set<pid_t> childrenOf(pid_t parent) const {
        std::set<pid_t> children;
        for (const auto &task : QDir(QStringLiteral("/proc/%1/task").arg(parent)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(QStringLiteral("/proc/%1/task/%2/children").arg(parent).arg(task));
            if (!file.open(QIODevice::ReadOnly)) continue;
            for (const auto &pid : file.readAll().split(' '))
                if (!pid.trimmed().isEmpty()) children.insert(pid.trimmed().toInt());
        }
        return children;
    }

    // The published endpoint the application logged last, from `from` on.
    std::optional<QString> publishedEndpoint(qsizetype from = 0) {
        const QRegularExpression line(QStringLiteral("published endpoint: (https://127\\.0\\.0\\.2:\\d+)"));
        auto it = line.globalMatch(app->output(), from);
        std::optional<QString> last;
        while (it.hasNext()) last = it.next().captured(1);
        return last;
    }

    // Whether `endpoint` lists the host of the directory as online, asked through the public
    // route with the account's token and TLS verified against pebble's issuing root.
    bool listsHostOnline(const QString &endpoint, const protocol::Uuid &hostID) {
        const auto root = pebble.issuingRoot();
        if (root.isNull()) return false;
        auto session = std::make_shared<http::NetworkHttpClient>(m_clock, QList<QSslCertificate>{root});
        const protocol::ControlPlaneClient client(*protocol::Url::parse(endpoint.toStdString()), std::nullopt,
                                                  session, account::accountIDTokenProvider(*m_identity));
        try {
            const auto online = async::runTask(client.onlineHosts({}, std::nullopt));
            return std::any_of(online.hosts.begin(), online.hosts.end(),
                               [&](const auto &host) { return host.hostDeviceId == hostID; });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "listing through %s failed: %s\n", qPrintable(endpoint), e.what());
            return false;
        }
    }

    // The account's directory entry of this host.
    std::vector<account::RegisteredHostEndpoint> directory() {
        account::IdentityAccountUser user(*m_identity);
        defaults::InMemoryDefaults defaults;
        const std::string cloudBase = "https://127.0.0.1:" + std::to_string(settings::kCloudPort);
        const account::EndpointRegistry registry(m_http, "dov-remote-host",
                                                 {cloudBase + "/tolvanRemoteAccess", cloudBase + "/firestore",
                                                  std::nullopt},
                                                 user, defaults, m_clock);
        return async::runTask(registry.listHosts({}, m_uid));
    }

    static bool accepts(const QString &endpoint) {
        const QUrl url(endpoint);
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        return socket.waitForConnected(2000);
    }

    QTemporaryDir m_home;
    hostservices::PebbleCA pebble;
    async::SystemClock m_clock;
    keychain::InMemoryKeychain m_keychain;
    std::shared_ptr<http::NetworkHttpClient> m_http;
    std::unique_ptr<identity::RestIdentityClient> m_identity;
    QString m_email;
    const QString m_password = QStringLiteral("a local password");
    std::string m_uid;
    std::unique_ptr<Child> cloud;
    std::unique_ptr<Child> router;
    std::unique_ptr<Child> app;
};

TEST_F(ApplicationEndToEndTest, ReachesReadyRecoversFromItsServersAndLeavesNothingBehind) {
    startRouter();
    startApplication();
    ASSERT_TRUE(app->waitFor(kReady, 120s)) << "the host never became ready";
    const auto endpoint = publishedEndpoint();
    ASSERT_TRUE(endpoint);
    const auto listed = directory();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].url.text(), endpoint->toStdString());
    const auto hostID = listed[0].hostDeviceID;
    EXPECT_TRUE(listsHostOnline(*endpoint, hostID));

    // The control plane dies and its port stays taken for a while: the next passes fail at the
    // host services with their code and the retry notice, on the ladder, and recover once the
    // port is free.
    const pid_t controlPlane = serverPid(QStringLiteral("/control-plane"));
    ASSERT_TRUE(alive(controlPlane));
    QTcpServer squatter;
    const auto mark = app->size();
    ::kill(controlPlane, SIGKILL);
    eventually([&] { return !alive(controlPlane); }, 5s);
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 8080));
    const auto first =
        app->waitFor(QRegularExpression(QStringLiteral("failure: \\[TR-HOST-00[134]\\] ")), 60s, mark);
    ASSERT_TRUE(first) << "no failure with its code";
    const auto retry = app->waitFor(QStringLiteral("Retrying automatically in 2 seconds."), 10s, mark);
    ASSERT_TRUE(retry) << "no retry notice with the first delay";
    EXPECT_TRUE(app->waitFor(QStringLiteral("Retrying automatically in 5 seconds."), 60s, *retry))
        << "the second failure waits the ladder's second step";
    squatter.close();
    ASSERT_TRUE(app->waitFor(kReady, 90s, *first)) << "the host did not recover";
    EXPECT_NE(serverPid(QStringLiteral("/control-plane")), controlPlane);
    EXPECT_TRUE(listsHostOnline(*publishedEndpoint(), hostID));

    // The agent dies: the next pass launches a new one, and the route works again through it.
    const auto agents = childrenOf(app->pid());
    ASSERT_EQ(agents.size(), 1u);
    const pid_t agent = *agents.begin();
    ::kill(agent, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = childrenOf(app->pid());
            return now.size() == 1 && *now.begin() != agent;
        },
        60s))
        << "the agent was not relaunched";
    EXPECT_TRUE(eventually([&] { return listsHostOnline(*publishedEndpoint(), hostID); }, 90s));

    // SIGTERM: the application ends on its own and leaves no server and no open mapping.
    const auto servers = serverPids();
    const auto agentNow = childrenOf(app->pid());
    EXPECT_EQ(app->terminate(), 0);
    for (const pid_t pid : agentNow) EXPECT_FALSE(alive(pid)) << "agent " << pid;
    for (const pid_t pid : servers) EXPECT_FALSE(alive(pid)) << "server " << pid;
    EXPECT_FALSE(accepts(*publishedEndpoint())) << "the router still forwards the public port";
}

TEST_F(ApplicationEndToEndTest, ARouterThatRefusesMappingsLeadsToTheDirectRoute) {
    startRouter({"--no-upnp", "--no-pcp", "--no-natpmp"});
    startApplication();
    ASSERT_TRUE(app->waitFor(QStringLiteral("status: Ready for a direct peer connection."), 120s))
        << "the host did not switch to the direct route";
    EXPECT_FALSE(publishedEndpoint()) << "nothing is published without a public route";
    EXPECT_EQ(app->terminate(), 0);
}

}  // namespace
}  // namespace tolvan
