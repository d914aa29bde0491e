// Two ends of a direct tunnel, each a process of its own, meet through signalling documents in
// tolvan-cloud's realtime database and carry a control-plane request and a room WebSocket
// through their two multiplexers to the real control plane and media server. In place of
// WebRTC their data channel is a loopback connection that the host names in its answer. Runs in
// a network namespace of its own: the media server's port is fixed.
#include "CloudSettings.h"
#include "TokenSigner.h"
#include "async/ProcessLines.h"
#include "async/testing/RunTask.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "support/RawRoomSocket.h"
#include "support/TestTokens.h"
#include "testing/LocalCloud.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvan {
namespace {

using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;

class TunnelPeer {
public:
    TunnelPeer(const QStringList &arguments, const std::string &token) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(TOLVAN_DIRECT_TUNNEL_PEER), arguments);
        m_process.write(QByteArray::fromStdString(token + "\n"));
    }
    ~TunnelPeer() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished();
    }
    // The next line it prints, without the peer's prefix; empty when it ends first.
    QByteArray nextLine() {
        const auto line = async::runTask(async::readLine({}, m_process));
        return line ? line->trimmed() : QByteArray();
    }

private:
    QProcess m_process;
};

TEST(DirectTunnelEndToEnd, TwoPeersMeetThroughTheDatabaseAndCarryTheControlPlaneAndTheRoom) {
    QTemporaryDir dir;
    cloud::LocalCloud cloud(dir.path(), settings::kIdentityIssuer, settings::kIdentityAudience);
    const cloud::TokenSigner keys(dir.path());
    const auto now = QDateTime::currentSecsSinceEpoch();
    const std::string token = keys
                                  .sign({{"iss", settings::kIdentityIssuer}, {"aud", settings::kIdentityAudience},
                                         {"sub", "ada"}, {"user_id", "ada"}, {"iat", now}, {"exp", now + 3600},
                                         {"email_verified", true}})
                                  .toStdString();

    ServiceProcess controlPlane(TOLVAN_CONTROL_PLANE_EXECUTABLE, {},
                                {{"HOST", "127.0.0.1"},
                                 {"PORT", "0"},
                                 {"DATABASE_PATH", dir.filePath("control-plane.sqlite3").toStdString()},
                                 {"LIVEKIT_API_KEY", mediaserver::testing::kApiKey},
                                 {"LIVEKIT_API_SECRET", mediaserver::testing::kApiSecret},
                                 {"PAIRING_HASH_KEY", "pairing-hash-key-for-tests"},
                                 {"HOST_RECOVERY_KEY", "recovery-key-for-tests"},
                                 {"TOLVAN_REMOTE_HOST_MODE", "1"},
                                 {"TOLVAN_IDENTITY_KEYS_URL", "file://" + dir.filePath("identity/jwks.json").toStdString()}});
    const auto controlPlanePort = controlPlane.waitUntilListening();
    ASSERT_TRUE(controlPlanePort);

    const std::string keyFile = dir.filePath("livekit-keys").toStdString();
    std::ofstream(keyFile) << mediaserver::testing::keyFileText();
    ::chmod(keyFile.c_str(), 0600);
    ServiceProcess media(TOLVAN_MEDIA_SERVER_EXECUTABLE,
                         {"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", keyFile, "--config-body",
                          R"({"rtc":{"tcp_port":57881}})"},
                         {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(media.waitUntilListening(), 7880);

    const QStringList common{"--database", cloud.realtimeDatabaseUrl(), "--ca", dir.filePath("tls/ca.pem"), "--user",
                             "ada"};
    TunnelPeer host(common + QStringList{"--role", "host", "--control-plane-port", QString::number(*controlPlanePort),
                                         "--media-port", "7880"},
                    token);
    ASSERT_EQ(host.nextLine(), "direct tunnel peer: host listening");
    TunnelPeer controller(common + QStringList{"--role", "controller"}, token);
    const auto ports = controller.nextLine().split(' ');
    ASSERT_EQ(ports.size(), 7) << ports.join(' ').toStdString();
    const auto controlPlaneListener = static_cast<std::uint16_t>(ports[5].toUShort());
    const auto mediaListener = static_cast<std::uint16_t>(ports[6].toUShort());

    // The control plane through the tunnel: a controller's request is answered, one only the Mac
    // itself may make is refused, whatever it claims.
    LoopbackHttpClient tunnelled(controlPlaneListener);
    EXPECT_EQ(tunnelled.request("GET", "/tolvan-remote/health").status, 200);
    const auto enrol = tunnelled.request("POST", "/tolvan-remote/hosts/enroll", {{"X-Account-Token", token}},
                                         R"({"displayName":"Not this Mac"})");
    EXPECT_EQ(enrol.status, 403) << enrol.body;
    EXPECT_EQ(enrol.reason(), "This request is only answered on the Mac itself.");

    // A room session through the tunnel.
    mediaserver::testing::RawRoomSocket room(mediaListener);
    const auto joined = room.join(mediaserver::testing::signToken({}));
    ASSERT_TRUE(joined);
    EXPECT_TRUE(std::holds_alternative<protocol::RoomServerMessage::Joined>(joined->body));
}

}  // namespace
}  // namespace tolvan
