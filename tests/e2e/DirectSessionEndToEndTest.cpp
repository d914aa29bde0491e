// A whole remote session over the direct route: the host is tolvan-remote from the bundle in a
// network namespace behind a masquerading router that maps no port (its fake router refuses
// every mapping), on an Xvfb with two monitors; the controller is the session model in this
// process, its webrtcbin peers behind a router of their own. Both reach tolvan-cloud (the
// directory and the realtime database that carries the signalling) on this namespace's
// loopback; the host through a relay into its namespace. Our STUN server sits between the
// routers. The host publishes its own directory record, at its router's address, and its
// availability for direct peers. Input and the clipboard land in X clients of the test's own on
// the host's display.
#include "CloudSettings.h"
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "support/ControllerStand.h"
#include "support/SessionSteps.h"
#include "support/LocalStand.h"
#include "tunnel/DirectSignalStore.h"
#include "tunnel/ControllerDirectTunnel.h"
#include "webrtc/testing/TestNetwork.h"

#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::seenUntil;
using e2e::typed;
using input::InputProbe;
using protocol::RemoteInputEvent;

const QString kDirectReady = QStringLiteral("Ready for a direct peer connection.");
const QString kInterrupted = QStringLiteral("Connection interrupted. The direct connection is reconnecting…");

QString ipTool() { return QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin"}); }

class DirectSessionEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        std::string why;
        network = webrtc::TestNetwork::makeBehindNats(why);
        ASSERT_TRUE(network) << why;
        hostNamespace = network->peerNamespace(1);
        const QStringList inHost{ipTool(), "netns", "exec", QString::fromStdString(hostNamespace)};

        // The test network has no IPv6; the host's servers listen on both loopback addresses.
        ASSERT_EQ(QProcess::execute(inHost.front(), inHost.mid(1) << "sysctl" << "-qw" << "net.ipv6.conf.lo.disable_ipv6=0"),
                  0);
        // The host's namespace reaches the cloud and pebble on its own loopback, where the build's
        // settings and their certificates name them.
        holder.emplace("holder", inHost.front(), inHost.mid(1) << "sleep" << "infinity", e2e::minimalEnvironment());
        relay.emplace("relay", QStringLiteral(TOLVAN_NS_RELAY),
                      QStringList{QString::number(holder->pid()), QString::number(settings::kCloudPort), "14000"},
                      e2e::minimalEnvironment());
        ASSERT_TRUE(relay->waitFor(QStringLiteral("ns-relay: ready"), 20s)) << "the relay did not start";

        ASSERT_TRUE(xvfb.isRunning());
        xvfb.setMonitor("main", QRect(0, 0, 1280, 720), true);
        xvfb.setMonitor("side", QRect(1280, 0, 640, 480));
        stand.startRouter({"--no-upnp", "--no-pcp", "--no-natpmp"}, inHost);
        app = stand.startApplication(m_home.path(), xvfb.displayName(),
                                     QStringLiteral("[direct]\nstunServer=%1\n").arg(webrtc::TestNetwork::kStunUrl),
                                     inHost);
        ASSERT_TRUE(app->waitFor(kDirectReady, 120s)) << "the host never became ready for the direct route";
        // Its record names the address its STUN server saw, its router's, which maps nothing.
        ASSERT_TRUE(app->waitFor(QStringLiteral("published endpoint: https://198.51.100.20:"), 30s))
            << "the host published no directory record";
    }

    // The controller's side of the direct route: the account's realtime database at the cloud,
    // webrtcbin peers in the controller's namespace.
    tunnel::DirectPeerEnvironment controllerEnvironment() {
        QFile ca(QString::fromUtf8(settings::kCloudCaFile));
        const auto trusted = ca.open(QIODevice::ReadOnly) ? QSslCertificate::fromData(ca.readAll())
                                                          : QList<QSslCertificate>{};
        auto &identity = stand.identity();
        database = std::make_unique<realtimedb::RestRealtimeDatabase>(
            QString::fromUtf8(settings::kRealtimeDatabaseUrl), *stand.http(), stand.clock(),
            [&identity](std::stop_token stop, bool refresh) -> QCoro::Task<QString> {
                co_return co_await identity.idToken(std::move(stop), refresh);
            },
            trusted);
        const std::string uid = stand.userID();
        return tunnel::DirectPeerEnvironment{
            .database = *database,
            .clock = stand.clock(),
            .signedInUserID = [uid] { return std::optional<std::string>(uid); },
            .makeFactory =
                [ns = network->peerNamespace(0)] { return std::make_unique<webrtc::InNamespaceFactory>(ns); },
            .stunServerURL = webrtc::TestNetwork::kStunUrl,
            .multiplexer = tunnel::DirectTunnelMultiplexer::defaultOptions(),
            .localPorts = std::array<quint16, 3>{0, 0, 0},
            .owner = nullptr,
        };
    }
    // The signalling documents of the account, as the database holds them now.
    std::vector<tunnel::DirectSignalDocument> documents() {
        tunnel::DirectSignalStore store(*database, stand.clock(), stand.userID());
        return async::runTask(store.readDocuments({})).value_or(std::vector<tunnel::DirectSignalDocument>{});
    }

    // Runs `ip` with `arguments` in the host router's namespace.
    bool inHostRouter(const QStringList &arguments) const {
        return QProcess::execute(ipTool(), QStringList{"-n", QString::fromStdString(network->routerNamespace(1))} +
                                               arguments) == 0;
    }

    QString sessionLog() const { return e2e::sessionLog(m_home.path()); }

    std::unique_ptr<webrtc::TestNetwork> network;
    std::string hostNamespace;
    std::optional<e2e::Child> holder;
    std::optional<e2e::Child> relay;
    capture::XvfbServer xvfb{QSize(1920, 720)};
    QTemporaryDir m_home;
    e2e::LocalStand stand;
    std::unique_ptr<realtimedb::RestRealtimeDatabase> database;
    std::unique_ptr<e2e::Child> app;
};

TEST_F(DirectSessionEndToEndTest, ASessionOverTheDirectRouteFromListingToTheHostsEnd) {
    const auto environment = controllerEnvironment();
    e2e::ControllerStand controller(stand, QStringLiteral("Travel Laptop"), tunnel::controllerTunnelFactory(environment),
                                    tunnel::directAvailabilityReader(environment));
    async::runTask(controller.model->start(stand.userID()));
    const auto &state = controller.state();

    // The host is listed by its own record and offered for a direct connection: it listens, and
    // says that its public route does not answer, so the listing does not wait for that route.
    ASSERT_TRUE(eventually([&] { return !state.hostAvailability.value().online.empty(); }, 10s))
        << state.statusMessage.value().toStdString();
    const auto listed = state.hostAvailability.value().online.front();
    const auto host = listed.hostDeviceId;
    ASSERT_TRUE(listed.endpoint);
    EXPECT_TRUE(listed.endpoint->text().starts_with("https://198.51.100.20:")) << listed.endpoint->text();
    EXPECT_EQ(controller.model->hostStatusText(host), "Online · Direct connection");

    // The attempt's public route does not answer, so it opens the direct route: decoded pictures
    // of the main display, confirmed.
    controller.model->connect();
    ASSERT_TRUE(eventually([&] { return controller.isConnected() || !state.connectTask; }, 120s));
    ASSERT_TRUE(controller.isConnected()) << state.statusMessage.value().toStdString();
    EXPECT_TRUE(state.directPeerTunnel && state.directPeerTunnel->isOpen());
    EXPECT_GT(controller.frames->count(), 0u);
    EXPECT_EQ(controller.frames->size(), QSize(1280, 720));
    ASSERT_TRUE(eventually([&] { return state.availableDisplays.value().size() == 2u; }, 15s))
        << state.availableDisplays.value().size() << " displays";
    ASSERT_TRUE(state.activeDisplayID.value());
    const auto mainDisplay = *state.activeDisplayID.value();

    // A click and typed text arrive in an application on the host's display.
    {
        InputProbe probe(xvfb.displayName());
        ASSERT_TRUE(probe.isReady());
        controller.model->sendInput(RemoteInputEvent::PointerMove{0.5f, 0.25f, mainDisplay}, true);
        controller.model->sendInput(RemoteInputEvent::PointerClick{}, true);
        controller.model->sendInput(RemoteInputEvent::Text{"Grüße"}, true);
        const auto seen = seenUntil(probe, [](const auto &events) { return typed(events) == "Grüße"; });
        EXPECT_EQ(typed(seen), "Grüße");
        const auto move = std::ranges::find(seen, InputProbe::Event::Kind::motion, &InputProbe::Event::kind);
        ASSERT_NE(move, seen.end());
        EXPECT_EQ(std::pair(move->x, move->y), std::pair(640, 180));
        EXPECT_NE(std::ranges::find(seen, InputProbe::Event::Kind::buttonPress, &InputProbe::Event::kind), seen.end());
    }

    // Copy on the host lands on the controller's pasteboard; the controller's text is pasted there.
    e2e::expectClipboardBothWays(controller, xvfb.displayName());

    // The other display: its pictures come instead.
    e2e::expectSwitchToTheOtherDisplay(controller, mainDisplay);

    // The host's router loses its uplink for a few seconds: the session shows as reconnecting and
    // goes on over the same tunnel, whose pictures come again once the link is back.
    {
        const auto tunnel = state.directPeerTunnel;
        ASSERT_TRUE(inHostRouter({"link", "set", "wan", "down"}));
        ASSERT_TRUE(eventually([&] { return controller.frames->sinceLast() >= 3s; }, 10s)) << "pictures kept coming";
        EXPECT_TRUE(eventually([&] { return state.statusMessage.value() == kInterrupted; }, 2s))
            << state.statusMessage.value().toStdString();
        ASSERT_TRUE(inHostRouter({"link", "set", "wan", "up"}));
        const auto before = controller.frames->count();
        EXPECT_TRUE(eventually([&] { return controller.frames->count() > before; }, 5s))
            << "no picture within 5 s of the link's return";
        EXPECT_TRUE(eventually([&] { return controller.isConnected(); }, 2s)) << state.statusMessage.value().toStdString();
        EXPECT_EQ(state.directPeerTunnel, tunnel) << "the session took a new tunnel";
    }

    // It loses its uplink until both ends have given the tunnel up. Once it is back, the
    // controller connects again over a new tunnel.
    const auto beforeLoss = app->size();
    ASSERT_TRUE(inHostRouter({"link", "set", "wan", "down"}));
    ASSERT_TRUE(eventually([&] { return !controller.isConnected(); }, 60s)) << "the loss went unnoticed";
    ASSERT_TRUE(app->waitFor(QStringLiteral("Direct peer connection ended; listening again"), 60s, beforeLoss))
        << "the host did not notice the loss";
    ASSERT_TRUE(inHostRouter({"link", "set", "wan", "up"}));
    const auto before = controller.frames->count();
    EXPECT_TRUE(eventually([&] { return controller.isConnected() && controller.frames->count() > before; }, 180s))
        << state.statusMessage.value().toStdString();

    // The end: the controller is offline, the host logs the session and ends cleanly, which takes
    // its availability with it.
    async::runTask(controller.model->disconnect());
    EXPECT_EQ(state.connectionState.value(), protocol::HostConnectionState::offline());
    EXPECT_FALSE(state.directPeerTunnel);
    EXPECT_TRUE(eventually([&] { return sessionLog().contains("Travel Laptop"); }, 30s)) << sessionLog().toStdString();
    EXPECT_EQ(app->terminate(), 0);
    EXPECT_TRUE(documents().empty()) << documents().size() << " documents left";

    // An attempt to the host that is off fails once its public route has not answered, without
    // a tunnel's wait; the next listing reads it as offline.
    controller.model->connect();
    EXPECT_TRUE(eventually(
        [&] { return state.connectionError.value() == "This Mac did not respond at its current public endpoint."; }, 5s))
        << state.statusMessage.value().toStdString();
    EXPECT_FALSE(state.directPeerTunnel);
    async::runTask(controller.model->disconnect());
    EXPECT_TRUE(documents().empty()) << "an offer was written";
    async::runTask(controller.model->refreshHosts(true));
    EXPECT_TRUE(state.hostAvailability.value().online.empty());
    ASSERT_EQ(state.hostAvailability.value().offline.size(), 1u);
    EXPECT_EQ(controller.model->hostStatusText(host), "Offline");
}

// A host that dies leaves its tunnel silent, and its peer connection notices nothing for tens
// of seconds: the controller shows the session as reconnecting within 3 s of the kill, and once
// the host's receipt rule has run out it gives the tunnel up and tries again.
TEST_F(DirectSessionEndToEndTest, AKilledHostReadsAsReconnectingWithinThreeSeconds) {
    const auto environment = controllerEnvironment();
    e2e::ControllerStand controller(stand, QStringLiteral("Travel Laptop"), tunnel::controllerTunnelFactory(environment),
                                    tunnel::directAvailabilityReader(environment));
    async::runTask(controller.model->start(stand.userID()));
    const auto &state = controller.state();
    ASSERT_TRUE(eventually([&] { return !state.hostAvailability.value().online.empty(); }, 10s));
    controller.model->connect();
    ASSERT_TRUE(eventually([&] { return controller.isConnected() || !state.connectTask; }, 120s));
    ASSERT_TRUE(controller.isConnected()) << state.statusMessage.value().toStdString();
    // A still screen: the host repeats its picture every second.
    ASSERT_TRUE(eventually([&] { return controller.frames->count() >= 3; }, 10s));
    const auto tunnel = state.directPeerTunnel;
    ASSERT_TRUE(tunnel);

    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&] { return state.connectionState.value().kind() == protocol::HostConnectionState::Kind::reconnecting; }, 3s))
        << state.statusMessage.value().toStdString();
    EXPECT_EQ(state.statusMessage.value(), kInterrupted);
    EXPECT_TRUE(eventually([&] { return state.directPeerTunnel != tunnel; }, 15s)) << "the dead tunnel is kept";
    EXPECT_TRUE(eventually([&] { return state.statusMessage.value() != kInterrupted; }, 15s));
    EXPECT_NE(state.connectionState.value(), protocol::HostConnectionState::connected());
    async::runTask(controller.model->disconnect());
}

}  // namespace
}  // namespace tolvan
