// The public route in the agent's real Caddy with a real ACME CA: the supervisor starts the agent
// from the build's bundle, which runs Caddy, the control plane and the media server; Debian's
// pebble on loopback issues the route's IP-address certificate after validating a real challenge
// against Caddy. Runs in a network namespace of its own, where nothing but loopback exists.
#include "hostservices/CaddyCertificateCheck.h"
#include "hostservices/CaddyRoute.h"
#include "hostservices/HostServiceSupervisor.h"
#include "hostservices/HostServicesRoute.h"
#include "PebbleCA.h"

#include "AgentHarness.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "core/Uuid.h"
#include "http/NetworkHttpClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "process/PosixProcessLauncher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using agent::harness::TempDir;

constexpr std::chrono::seconds kMargin{172'800};
const std::string kHost = "127.0.0.1";

struct Answer {
    int status = 0;
    std::optional<QByteArray> revision;
    QByteArray body;
};

class PublicRouteAcme : public testing::Test {
protected:
    async::SystemClock clock;
    TempDir home;
    PebbleCA pebble;
    process::PosixProcessLauncher launcher;
    keychain::InMemoryKeychain keychain;
    HostServiceLocations locations = HostServiceLocations::forUser(
        TOLVAN_BUNDLE_DIR, QString::fromStdString(home.path() + "/.local/share"), QString::fromStdString(home.path()));
    HostServiceSupervisor supervisor{launcher, keychain, clock, locations};

    // The CA that pebble made at its start and issues from.
    static Answer get(http::HttpClient &client, const QString &path) {
        http::HttpRequest request;
        request.url = "https://127.0.0.1:8443" + path;
        request.timeout = 10s;
        const auto response = async::runTask(client.send(std::move(request), {}));
        return {response.status, response.header("X-Tolvan-Remote-Route-Revision"), response.body};
    }
};

TEST_F(PublicRouteAcme, CaddyObtainsTheAddressCertificateAndServesTheRoute) {
    ASSERT_TRUE(pebble.started());
    ASSERT_NO_THROW(async::runTask(supervisor.start({})));
    // The router's route moves the media server; the route application waits until it answers.
    HostServicesRoute mediaRoute(supervisor, std::make_shared<http::NetworkHttpClient>(clock), clock);
    ASSERT_NO_THROW(async::runTask(mediaRoute.applyHostServicesRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001)));
    EXPECT_EQ(agent::harness::httpGet(7880, "/").status, 200);

    const CaddyCertificateCheck certificates(locations.dataDirectory, clock);
    EXPECT_TRUE(certificates.caddyCertificateNeedsRenewal(kHost, kMargin));

    auto admin = std::make_shared<http::NetworkHttpClient>(clock);
    CaddyRoute route(admin, clock,
                     {QStringLiteral("http://127.0.0.1:2019"),
                      QStringLiteral(TOLVAN_BUNDLE_DIR "/Contents/Helpers/HostServices/caddy"),
                      {pebble.directoryURL().toStdString(), pebble.listenerRootFile().toStdString()}});
    const std::string revision = protocol::Uuid::random().toString();
    ASSERT_NO_THROW(async::runTask(route.ensureCaddyRoute({}, "https://127.0.0.1:8443", revision)));
    // Caddy now names the host: a new revision alone loads nothing.
    ASSERT_NO_THROW(async::runTask(route.ensureCaddyRoute({}, "https://127.0.0.1:8443", protocol::Uuid::random().toString())));

    ASSERT_TRUE(agent::harness::eventually(
        [&] { return !certificates.caddyCertificateNeedsRenewal(kHost, kMargin); }, 60s))
        << "no certificate for " << kHost << " below " << certificates.certificatesRoot().toStdString();
    // Caddy solved the HTTP challenge at its first try: no other challenge failed before it.
    QFile log(QDir(locations.dataDirectory).filePath("host-services.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList challenges;
    for (const auto &line : log.readAll().split('\n'))
        if (line.contains("\"challenge_type\"")) challenges << QString::fromUtf8(line);
    EXPECT_EQ(challenges.size(), 1) << challenges.join('\n').toStdString();
    EXPECT_TRUE(challenges.value(0).contains("trying to solve challenge") &&
                challenges.value(0).contains("\"challenge_type\":\"http-01\""))
        << challenges.join('\n').toStdString();
    // The expiry is the real one: pebble's certificates last some years, not decades.
    EXPECT_TRUE(certificates.caddyCertificateNeedsRenewal(kHost, std::chrono::days(20 * 365)));
    QDirIterator files(certificates.certificatesRoot(), {"127.0.0.1.crt"}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(files.hasNext());
    EXPECT_TRUE(files.next().endsWith("/127.0.0.1-14000-dir/127.0.0.1/127.0.0.1.crt"));

    // Trusting pebble's issuing root (and the system's, which know nothing of 127.0.0.1):
    // the handshake without a server name gets the route's certificate.
    const auto root = pebble.issuingRoot();
    ASSERT_FALSE(root.isNull());
    http::NetworkHttpClient client(clock, {root});
    const auto health = get(client, "/tolvan-remote/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.revision, QByteArray::fromStdString(revision));
    const auto hosts = get(client, "/tolvan-remote/hosts");
    EXPECT_EQ(hosts.status, 401) << "the control plane, which wants an account";
    EXPECT_EQ(hosts.revision, QByteArray::fromStdString(revision));
    const auto media = get(client, "/");
    EXPECT_EQ(media.status, 200) << "the media server";
    EXPECT_EQ(media.body, R"({"status":"ok"})");
    EXPECT_EQ(media.revision, QByteArray::fromStdString(revision));
    for (const QString path : {"/tolvan-remote/internal/hosts/signed-out", "/api/v1/rooms"}) {
        const auto refused = get(client, path);
        EXPECT_EQ(refused.status, 404) << path.toStdString();
        EXPECT_TRUE(refused.body.isEmpty()) << path.toStdString();
        EXPECT_EQ(refused.revision, QByteArray::fromStdString(revision)) << path.toStdString();
    }

    supervisor.stop();
    EXPECT_EQ(agent::harness::httpGet(7880, "/").status, 0) << "the agent stopped its servers";
}

}  // namespace
}  // namespace tolvan::hostservices
