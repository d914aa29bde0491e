#include "DirectTunnelConnect.h"

#include "TokenSigner.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "http/NetworkHttpClient.h"
#include "realtimedb/RestRealtimeDatabase.h"
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"
#include "testing/LocalCloud.h"
#include "tunnel/ControllerDirectTunnel.h"
#include "tunnel/HostDirectTunnel.h"
#include "webrtc/testing/TestNetwork.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <optional>

namespace tolvan::bench {

namespace {

using Clock = std::chrono::steady_clock;

const auto kHost = *protocol::Uuid::parse("0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f");

// Notes when the first picture was decoded and counts the pictures, on the track's render
// thread, and wakes the main loop.
class FirstPicture final : public room::VideoRenderer {
public:
    void renderFrame(const video::I420Frame &) override {
        ++m_count;
        if (m_seen.exchange(true)) return;
        m_at = Clock::now();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
    bool seen() const { return m_seen.load(); }
    Clock::time_point at() const { return m_at; }
    std::uint64_t count() const { return m_count.load(); }

private:
    std::atomic<bool> m_seen{false};
    std::atomic<std::uint64_t> m_count{0};
    Clock::time_point m_at;
};

bool setUplink(const std::string &router, bool up) {
    return QProcess::execute(QStringLiteral("ip"), {"-n", QString::fromStdString(router), "link", "set", "wan",
                                                    up ? "up" : "down"}) == 0;
}

}  // namespace

bool measureDirectConnect(const QString &display, std::vector<std::pair<std::string, double>> &stages,
                          std::string &why, std::optional<double> *recovery, double dropSeconds) {
    auto network = webrtc::TestNetwork::makeBehindNats(why);
    if (!network) return false;
    QTemporaryDir dir;
    const std::string issuer = "https://127.0.0.1/identity/bench-project";
    cloud::LocalCloud cloud(dir.path(), QString::fromStdString(issuer), "bench-project");
    const cloud::TokenSigner keys(dir.path());
    async::SystemClock clock;
    http::NetworkHttpClient http(clock, QList<QSslCertificate>{cloud.caCertificate()});
    realtimedb::RestRealtimeDatabase database(
        cloud.realtimeDatabaseUrl(), http, clock,
        [&](std::stop_token, bool) -> QCoro::Task<QString> {
            const auto now = QDateTime::currentSecsSinceEpoch();
            co_return QString::fromUtf8(keys.sign({{"iss", issuer},
                                                   {"aud", "bench-project"},
                                                   {"sub", "ada"},
                                                   {"user_id", "ada"},
                                                   {"iat", now - 10},
                                                   {"exp", now + 3600},
                                                   {"email_verified", true}}));
        },
        QList<QSslCertificate>{cloud.caCertificate()});
    const auto environment = [&](int side) {
        return tunnel::DirectPeerEnvironment{
            .database = database,
            .clock = clock,
            .signedInUserID = [] { return std::optional<std::string>("ada"); },
            .makeFactory =
                [&network, side] { return std::make_unique<webrtc::InNamespaceFactory>(network->peerNamespace(side)); },
            .stunServerURL = webrtc::TestNetwork::kStunUrl,
            .multiplexer = tunnel::DirectTunnelMultiplexer::defaultOptions(),
            .localPorts = std::array<quint16, 3>{0, 0, 0},
            .owner = nullptr,
        };
    };

    capture::X11ScreenCapture screen(display);
    std::uint32_t mainId = 0;
    for (const auto &d : screen.displays()) {
        if (d.isMain) mainId = d.id;
    }
    // The peers' preparations tell when each side made its peer: the controller's before its offer,
    // the host's once the offer reached it through the database.
    std::optional<Clock::time_point> controllerPeerAt, hostPeerAt;
    tunnel::HostDirectHooks hostHooks;
    hostHooks.preparePeer = [&](webrtc::PeerConnection &) { hostPeerAt = Clock::now(); };
    const auto host = tunnel::hostTunnelFactory(environment(1), hostHooks, &screen)("ada", kHost);
    const auto controller = tunnel::controllerTunnelFactory(environment(0), [&](webrtc::PeerConnection &) {
        controllerPeerAt = Clock::now();
    })("ada", kHost, protocol::Uuid::random());
    auto first = std::make_shared<FirstPicture>();
    try {
        async::runTask(host->startHostListening({}));
        const auto t0 = Clock::now();
        const auto mark = [&](std::string stage, Clock::time_point at = Clock::now()) {
            stages.emplace_back(std::move(stage), std::chrono::duration<double, std::milli>(at - t0).count());
        };
        async::runTask(controller->connect({}));
        const auto opened = Clock::now();
        if (controllerPeerAt) mark("the controller's peer made", *controllerPeerAt);
        if (hostPeerAt)
            mark("the host's peer made for the offer (offer written, observed through the database)", *hostPeerAt);
        mark("answer, ICE, DTLS and the data channel open (connect() returned)", opened);
        async::runUntil([&] { return host->isOpen(); });
        mark("the host's channel open");
        async::runTask(host->startDirectScreenShare({}, mainId));
        mark("the host's screen share started");
        async::runUntil([&] { return controller->remoteDirectVideoTrack() != nullptr; });
        mark("the controller's track arrived");
        controller->remoteDirectVideoTrack()->addRenderer(first);
        async::runUntil([&] { return first->seen(); });
        mark("the first picture decoded", first->at());
        if (recovery) {
            recovery->reset();
            const auto router = network->routerNamespace(1);
            if (!setUplink(router, false)) throw std::runtime_error("could not take the host router's uplink down");
            async::runTask(clock.sleepFor({}, std::chrono::milliseconds(static_cast<int>(dropSeconds * 1000))));
            const auto before = first->count();
            if (!setUplink(router, true)) throw std::runtime_error("could not bring the host router's uplink up");
            const auto back = Clock::now();
            if (async::eventually([&] { return first->count() > before; }, std::chrono::seconds(30))) {
                *recovery = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
            }
        }
    } catch (const std::exception &e) {
        why = e.what();
    }
    async::runTask(controller->stop());
    async::runTask(host->stop());
    return why.empty();
}

}  // namespace tolvan::bench
