// Host and controller tunnels over real webrtcbin peers in two network namespaces of the test's
// own, signalled through tolvan-cloud's realtime database on loopback, with our STUN server
// between the namespaces.
#include "tunnel/DirectControllerDialer.h"
#include "tunnel/DirectHostListener.h"

#include "TokenSigner.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/FakeScreenCapture.h"
#include "http/NetworkHttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"
#include "testing/LocalCloud.h"
#include "tunnel/ControllerDirectTunnel.h"
#include "tunnel/HostDirectTunnel.h"
#include "webrtc/GstPeerConnectionFactory.h"
#include "webrtc/testing/TestNetwork.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace tolvan::tunnel {
namespace {

using cloud::LocalCloud;
using realtimedb::Value;

const auto kHost = *protocol::Uuid::parse("0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f");

// A stand-in for the host's control plane on loopback: one fixed answer to every request.
class FixedHttpServer {
public:
    FixedHttpServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (auto *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n")) return;
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhost health");
                    socket->disconnectFromHost();
                    m_request.clear();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int requests = 0;

private:
    QTcpServer m_server;
    QByteArray m_request;
};

// One HTTP request through `port` on loopback, answered in full.
QByteArray fetch(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray answer;
    bool ended = false;
    QObject::connect(&socket, &QTcpSocket::connected, &socket,
                     [&] { socket.write("GET /tolvan-remote/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { ended = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&] { ended = true; });
    async::runUntil([&] { return ended; });
    return answer;
}

class DirectTunnelNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!webrtc::GstPeerConnectionFactory().isAvailable()) GTEST_SKIP() << "GStreamer has no webrtcbin";
        std::string why;
        network = webrtc::TestNetwork::make(why);
        ASSERT_TRUE(network) << why;
        cloud.emplace(dir.path(), "https://127.0.0.1/identity/test-project", "test-project");
        keys.emplace(dir.path());
        http.emplace(clock, QList<QSslCertificate>{cloud->caCertificate()});
        alice = databaseFor("alice");
        bob = databaseFor("bob");
    }

    QString token(const std::string &uid) const {
        const auto now = QDateTime::currentSecsSinceEpoch();
        return QString::fromUtf8(keys->sign({{"iss", cloud->issuer().toStdString()},
                                             {"aud", cloud->audience().toStdString()},
                                             {"sub", uid},
                                             {"user_id", uid},
                                             {"iat", now - 10},
                                             {"exp", now + 3600},
                                             {"email_verified", true}}));
    }
    std::unique_ptr<realtimedb::RestRealtimeDatabase> databaseFor(std::string uid) {
        return std::make_unique<realtimedb::RestRealtimeDatabase>(
            cloud->realtimeDatabaseUrl(), *http, clock,
            [this, uid](std::stop_token, bool) -> QCoro::Task<QString> { co_return token(uid); },
            QList<QSslCertificate>{cloud->caCertificate()});
    }
    DirectPeerEnvironment environment(realtimedb::RealtimeDatabase &database, std::string user, int side) {
        auto options = DirectTunnelMultiplexer::defaultOptions();
        options.ports.hostServicePorts = {controlPlane.port(), controlPlane.port(), controlPlane.port()};
        return DirectPeerEnvironment{
            .database = database,
            .clock = clock,
            .signedInUserID = [user] { return std::optional<std::string>(user); },
            .makeFactory = [this, side] { return std::make_unique<webrtc::InNamespaceFactory>(network->peerNamespace(side)); },
            .stunServerURL = webrtc::TestNetwork::kStunUrl,
            .multiplexer = options,
            .localPorts = std::array<quint16, 3>{0, 0, 0},
            .owner = nullptr,
        };
    }
    std::shared_ptr<DirectControllerDialer> controllerTunnel() {
        return DirectControllerDialer::make(environment(*alice, "alice", 0), "alice", kHost,
                                                protocol::Uuid::random());
    }
    // The document as alice's database holds it, read back through a write's completion order.
    Value readDocument(realtimedb::RealtimeDatabase &database, const std::string &path) {
        std::optional<Value> value;
        const auto handle = database.observeValue(path, [&](const Value &snapshot) { value = snapshot; });
        async::runUntil([&] { return value.has_value(); });
        database.removeObserver(handle);
        return *value;
    }
    void write(realtimedb::RealtimeDatabase &database, const std::string &path, const Value &value) {
        bool done = false;
        database.setValue(path, value, [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            done = true;
        });
        async::runUntil([&] { return done; });
    }
    Value strayOffer(const std::string &hostID) const {
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        return Value{{"hostDeviceId", hostID},  {"controllerDeviceId", protocol::Uuid::random().toLowerString()},
                     {"offer", "v=0"},          {"answer", ""},
                     {"state", "offered"},      {"createdAt", now},
                     {"expiresAt", now + 180e3}, {"schemaVersion", 1}};
    }

    async::SystemClock clock;
    QTemporaryDir dir;
    std::unique_ptr<webrtc::TestNetwork> network;
    std::optional<LocalCloud> cloud;
    std::optional<cloud::TokenSigner> keys;
    std::optional<http::NetworkHttpClient> http;
    std::unique_ptr<realtimedb::RestRealtimeDatabase> alice;
    std::unique_ptr<realtimedb::RestRealtimeDatabase> bob;
    FixedHttpServer controlPlane;
};

// The whole life of the host's tunnel: it answers alice's controller and no offer for another host
// or under another user's root, carries the control plane and messages both ways, answers a
// second controller with a busy-request tunnel while busy, notices a controller that vanished
// without a word, listens again and takes the next controller's offer.
TEST_F(DirectTunnelNetns, HostAnswersCarriesBusyRequestsAndRelistensAfterAVanishedController) {
    const std::string bobDocument = protocol::Uuid::random().toLowerString();
    const std::string otherHostDocument = protocol::Uuid::random().toLowerString();
    write(*bob, "directSessions/bob/" + bobDocument, strayOffer(kHost.toLowerString()));
    write(*alice, "directSessions/alice/" + otherHostDocument, strayOffer(protocol::Uuid::random().toLowerString()));

    auto host = DirectHostListener::make(environment(*alice, "alice", 1), "alice", kHost);
    std::vector<std::pair<std::string, QByteArray>> atHost;
    host->setMessageHandler([&](const std::string &label, const QByteArray &data) { atHost.emplace_back(label, data); });
    int prepared = 0;
    host->setPreparePeer([&](webrtc::PeerConnection &) { ++prepared; });
    async::runTask(host->startHostListening({}));

    // Offer, answer, trickle, open.
    auto first = controllerTunnel();
    std::vector<std::pair<std::string, QByteArray>> atController;
    first->setMessageHandler(
        [&](const std::string &label, const QByteArray &data) { atController.emplace_back(label, data); });
    const auto endpoints = async::runTask(first->connect({}));
    EXPECT_TRUE(endpoints.controlPlane.text().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(prepared, 1);
    async::runUntil([&] { return host->isOpen(); });
    const std::string firstDocument = *first->signalDocumentID();
    async::runUntil([&] {
        return readDocument(*alice, "directSessions/alice/" + firstDocument).value("state", "") == "connected";
    });
    const auto document = readDocument(*alice, "directSessions/alice/" + firstDocument);
    EXPECT_FALSE(document["controllerCandidates"].empty());
    EXPECT_FALSE(document["hostCandidates"].empty());

    // The control plane through the proxy endpoint, and labelled messages both ways.
    const auto port = static_cast<quint16>(std::stoi(endpoints.controlPlane.text().substr(17)));
    const auto answer = fetch(port);
    EXPECT_TRUE(answer.endsWith("host health")) << answer.toStdString();
    EXPECT_EQ(controlPlane.requests, 1);
    first->sendMessage("screen.received", "to the host");
    host->sendMessage("display.state", "to the controller");
    async::runUntil([&] { return !atHost.empty() && !atController.empty(); });
    EXPECT_EQ(atHost[0], std::make_pair(std::string("screen.received"), QByteArray("to the host")));
    EXPECT_EQ(atController[0], std::make_pair(std::string("display.state"), QByteArray("to the controller")));

    // The stray offers were never answered.
    EXPECT_EQ(readDocument(*bob, "directSessions/bob/" + bobDocument)["state"], "offered");
    EXPECT_EQ(readDocument(*alice, "directSessions/alice/" + otherHostDocument)["state"], "offered");

    // Busy: the next controller gets a busy-request tunnel, which carries streams but no message.
    host->setHostSessionBusy(true);
    auto second = controllerTunnel();
    const auto secondEndpoints = async::runTask(second->connect({}));
    EXPECT_EQ(host->busyRequestPeerCount(), 1u);
    EXPECT_TRUE(fetch(static_cast<quint16>(std::stoi(secondEndpoints.controlPlane.text().substr(17))))
                    .endsWith("host health"));
    second->sendMessage("screen.received", "from the busy one");
    first->sendMessage("screen.received", "after it");
    async::runUntil([&] { return atHost.size() == 2; });
    EXPECT_EQ(atHost[1].second, QByteArray("after it"));
    async::runTask(second->stop());
    async::runUntil([&] { return host->busyRequestPeerCount() == 0; });
    host->setHostSessionBusy(false);

    // The first controller vanishes without removing its document: its connection just ends.
    first.reset();
    // Noticed by ICE: libnice's keepalive checks go unanswered (their retransmissions take tens of
    // seconds), then 12 s disconnected counts as failed; about 50 s in all.
    async::runUntil([&] { return !host->peerConnection(); }, std::chrono::seconds(90));
    EXPECT_TRUE(host->isListening());

    auto third = controllerTunnel();
    async::runTask(third->connect({}));
    async::runUntil([&] { return host->isOpen(); });
    EXPECT_EQ(prepared, 2);

    async::runTask(third->stop());
    async::runTask(host->stop());
}

// The host behind a router that maps no port, the controller behind another NAT: the peers meet
// only on the addresses the STUN server saw, and the session's traffic runs through the tunnel.
TEST_F(DirectTunnelNetns, HostAndControllerBehindTwoNatsMeetThroughTheTunnel) {
    network.reset();
    std::string why;
    network = webrtc::TestNetwork::makeBehindNats(why);
    ASSERT_TRUE(network) << why;

    auto host = DirectHostListener::make(environment(*alice, "alice", 1), "alice", kHost);
    std::vector<QByteArray> atHost;
    host->setMessageHandler([&](const std::string &, const QByteArray &data) { atHost.push_back(data); });
    async::runTask(host->startHostListening({}));
    auto controller = controllerTunnel();
    std::vector<QByteArray> atController;
    controller->setMessageHandler([&](const std::string &, const QByteArray &data) { atController.push_back(data); });
    const auto endpoints = async::runTask(controller->connect({}));
    async::runUntil([&] { return host->isOpen(); });

    // Each side's candidates: its private address and the one its router shows the hub.
    const auto document = readDocument(*alice, "directSessions/alice/" + *controller->signalDocumentID());
    const auto mentions = [&](const char *field, const std::string &address) {
        for (const auto &[key, entry] : document[field].items()) {
            if (entry.value("sdp", "").find(" " + address + " ") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(mentions("controllerCandidates", "198.51.100.10")) << document.dump();
    EXPECT_TRUE(mentions("hostCandidates", "198.51.100.20")) << document.dump();

    EXPECT_TRUE(fetch(static_cast<quint16>(std::stoi(endpoints.controlPlane.text().substr(17)))).endsWith("host health"));
    controller->sendMessage("control.reliable", "a click");
    host->sendMessage("display.state", "the displays");
    async::runUntil([&] { return !atHost.empty() && !atController.empty(); });
    EXPECT_EQ(atHost[0], QByteArray("a click"));
    EXPECT_EQ(atController[0], QByteArray("the displays"));

    async::runTask(controller->stop());
    async::runTask(host->stop());
}

// The decoded pictures a renderer of the controller's track saw, from its render thread.
struct Pictures : room::VideoRenderer {
    void renderFrame(const video::I420Frame &frame) override {
        const std::lock_guard lock(mutex);
        last = frame;
        ++count;
    }
    std::pair<int, video::I420Frame> seen() {
        const std::lock_guard lock(mutex);
        return {count, last};
    }
    std::mutex mutex;
    video::I420Frame last;
    int count = 0;
};

// A still screen, dark on its left half and light on its right, in `luma` steps.
video::I420Frame screenPicture(int width, int height, std::uint8_t left, std::uint8_t right) {
    video::I420Frame picture(width, height);
    for (const auto plane : {video::I420Frame::Plane::Y, video::I420Frame::Plane::U, video::I420Frame::Plane::V}) {
        for (int y = 0; y < picture.planeHeight(plane); ++y) {
            auto *row = picture.mutableData(plane) + y * picture.stride(plane);
            for (int x = 0; x < picture.planeWidth(plane); ++x) {
                row[x] = plane != video::I420Frame::Plane::Y ? 128 : x < width / 2 ? left : right;
            }
        }
    }
    return picture;
}

// The tunnels as the host runtime and the controller session take them from the factories: the
// host's screen share captures the display into the track its peer preparation added, the
// controller's tunnel hands out the decoded track once its connection reports it, input and
// clipboard messages cross both ways, a display that goes away tells the host's session, a
// second share after a stop reaches the controller again, and the next controller's connection
// gets the screen too.
TEST_F(DirectTunnelNetns, TheFactoriesTunnelsCarryTheHostsScreenToTheControllersTrack) {
    constexpr std::uint32_t kDisplay = 7;
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    capture::FakeScreenCapture screen;
    capture::DisplayInfo display;
    display.id = kDisplay;
    display.bounds = QRect(0, 0, kWidth, kHeight);
    screen.setDisplays({display});

    const auto host = hostTunnelFactory(environment(*alice, "alice", 1), {}, &screen)("alice", kHost);
    std::vector<std::pair<std::string, QByteArray>> atHost;
    host->setMessageHandler([&](const std::string &label, const QByteArray &data) { atHost.emplace_back(label, data); });
    int screenStops = 0;
    host->setScreenStopHandler([&] { ++screenStops; });
    async::runTask(host->startHostListening({}));

    const auto controller =
        controllerTunnelFactory(environment(*alice, "alice", 0))("alice", kHost, protocol::Uuid::random());
    std::vector<std::pair<std::string, QByteArray>> atController;
    controller->setMessageHandler(
        [&](const std::string &label, const QByteArray &data) { atController.emplace_back(label, data); });
    EXPECT_FALSE(controller->remoteDirectVideoTrack());
    async::runTask(controller->connect({}));
    async::runUntil([&] { return host->isOpen(); });

    // The screen share: one picture of a still screen, decoded at the controller's track.
    async::runTask(host->startDirectScreenShare({}, kDisplay));
    ASSERT_TRUE(screen.deliver(kDisplay, screenPicture(kWidth, kHeight, 30, 220)));
    async::runUntil([&] { return controller->remoteDirectVideoTrack() != nullptr; });
    const auto track = controller->remoteDirectVideoTrack();
    auto pictures = std::make_shared<Pictures>();
    track->addRenderer(pictures);
    async::runUntil([&] { return pictures->seen().first >= 2; });
    const auto lumaAt = [&](int x) {
        const auto last = pictures->seen().second;
        EXPECT_EQ(last.width(), kWidth);
        EXPECT_EQ(last.height(), kHeight);
        if (last.width() != kWidth || last.height() != kHeight) return -1;
        return int(last.data(video::I420Frame::Plane::Y)[kHeight / 2 * last.stride(video::I420Frame::Plane::Y) + x]);
    };
    EXPECT_NEAR(lumaAt(kWidth / 4), 30, 10);
    EXPECT_NEAR(lumaAt(kWidth * 3 / 4), 220, 10);

    // Input to the host, the clipboard both ways, over the same tunnel meanwhile.
    controller->sendMessage("control.reliable", R"({"type":"click","x":10,"y":20})");
    controller->sendMessage("control.reliable", R"({"type":"text","text":"héllo"})");
    controller->sendMessage("clipboard.command", "paste from the controller");
    host->sendMessage("clipboard.result", "copied on the host");
    async::runUntil([&] { return atHost.size() == 3 && !atController.empty(); });
    EXPECT_EQ(atHost[1].second, QByteArray(R"({"type":"text","text":"héllo"})"));
    EXPECT_EQ(atHost[2], std::make_pair(std::string("clipboard.command"), QByteArray("paste from the controller")));
    EXPECT_EQ(atController[0], std::make_pair(std::string("clipboard.result"), QByteArray("copied on the host")));

    // The display goes away: the host's session hears of it once.
    ASSERT_TRUE(screen.endOnItsOwn(kDisplay));
    EXPECT_EQ(screenStops, 1);

    // A new share after a stop: a changed picture reaches the same track, and a stop told nothing.
    async::runTask(host->stopDirectScreenShare());
    async::runTask(host->startDirectScreenShare({}, kDisplay));
    ASSERT_TRUE(screen.deliver(kDisplay, screenPicture(kWidth, kHeight, 220, 30)));
    async::runUntil([&] { return lumaAt(kWidth / 4) > 180; });
    EXPECT_NEAR(lumaAt(kWidth * 3 / 4), 30, 10);
    async::runTask(host->stopDirectScreenShare());
    EXPECT_EQ(screenStops, 1);

    // The controller leaves; the next one's connection gets a screen track of its own.
    async::runTask(controller->stop());
    async::runUntil([&] { return !host->hasPeerConnection(); });
    const auto next =
        controllerTunnelFactory(environment(*alice, "alice", 0))("alice", kHost, protocol::Uuid::random());
    async::runTask(next->connect({}));
    async::runUntil([&] { return host->isOpen(); });
    async::runTask(host->startDirectScreenShare({}, kDisplay));
    ASSERT_TRUE(screen.deliver(kDisplay, screenPicture(kWidth, kHeight, 30, 220)));
    async::runUntil([&] { return next->remoteDirectVideoTrack() != nullptr; });
    EXPECT_NE(next->remoteDirectVideoTrack(), track);
    pictures = std::make_shared<Pictures>();
    next->remoteDirectVideoTrack()->addRenderer(pictures);
    async::runUntil([&] { return pictures->seen().first >= 1; });
    EXPECT_NEAR(lumaAt(kWidth / 4), 30, 10);

    async::runTask(next->stop());
    async::runTask(host->stop());
    EXPECT_FALSE(host->hasPeerConnection());
}

}  // namespace
}  // namespace tolvan::tunnel
