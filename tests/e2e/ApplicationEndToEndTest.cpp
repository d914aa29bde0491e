// The application itself, tolvan-remote from the bundle, against the local stand-ins: the real
// agent with its Caddy, control plane and media server, pebble as the ACME CA, the fake router
// with its forwarder on 127.0.0.2, and tolvan-cloud. The test signs up an account, lets the
// application sign it in, and watches the host's state lines on the application's standard
// error. Runs in a network namespace of its own: the agent's ports, the cloud's and pebble's
// are fixed.
#include "CloudSettings.h"
#include "account/AccountService.h"
#include "account/EndpointRegistry.h"
#include "account/IdentityAccountUser.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "controlplane/ControlPlaneClient.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "identity/RestIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "support/LocalStand.h"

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
using e2e::eventually;

const QString kReady = QStringLiteral("status: Ready. Open Tolvan Remote on a signed-in device.");

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class ApplicationEndToEndTest : public testing::Test {
protected:
    QString home(const QString &path = {}) const { return m_home.filePath(path); }
    void startApplication() { app = stand.startApplication(home()); }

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
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
        for (const auto &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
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
        const auto root = stand.pebble().issuingRoot();
        if (root.isNull()) return false;
        auto session = std::make_shared<http::NetworkHttpClient>(stand.clock(), QList<QSslCertificate>{root});
        const protocol::ControlPlaneClient client(*protocol::Url::parse(endpoint.toStdString()), std::nullopt,
                                                  session, account::accountIDTokenProvider(stand.identity()));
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
        account::IdentityAccountUser user(stand.identity());
        defaults::InMemoryDefaults defaults;
        const std::string cloudBase = "https://127.0.0.1:" + std::to_string(settings::kCloudPort);
        const account::EndpointRegistry registry(stand.http(), "dov-remote-host",
                                                 {cloudBase + "/tolvanRemoteAccess", cloudBase + "/firestore",
                                                  std::nullopt},
                                                 user, defaults, stand.clock());
        return async::runTask(registry.listHosts({}, stand.userID()));
    }

    static bool accepts(const QString &endpoint) {
        const QUrl url(endpoint);
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        return socket.waitForConnected(2000);
    }

    QTemporaryDir m_home;
    e2e::LocalStand stand;
    std::unique_ptr<e2e::Child> app;
};

TEST_F(ApplicationEndToEndTest, ReachesReadyRecoversFromItsServersAndLeavesNothingBehind) {
    stand.startRouter();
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
    // Without a mapping there is no public route: the host listens for direct peers through the
    // realtime database instead, and publishes no endpoint.
    stand.startRouter({"--no-upnp", "--no-pcp", "--no-natpmp"});
    startApplication();
    ASSERT_TRUE(app->waitFor(QStringLiteral("Ready for a direct peer connection."), 120s))
        << "the host did not become ready for the direct route";
    EXPECT_FALSE(publishedEndpoint()) << "nothing is published without a public route";
    EXPECT_EQ(app->terminate(), 0);
}

}  // namespace
}  // namespace tolvan
