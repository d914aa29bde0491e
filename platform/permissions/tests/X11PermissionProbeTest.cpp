#include "capture/testing/XvfbServer.h"
#include "permissions/X11PermissionProbe.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::permissions {
namespace {

using Findings = PermissionProbe::Findings;

TEST(X11PermissionProbe, GrantsCaptureAndPostingOnAServerWithXShmAndXTest) {
    capture::XvfbServer server(QSize(64, 48));
    ASSERT_TRUE(server.isRunning());
    // Generous: the wait only ends early, when the probe has answered.
    X11PermissionProbe probe(server.displayName(), std::chrono::seconds(30));
    EXPECT_EQ(probe.probe(), (Findings{true, true}));
    EXPECT_EQ(probe.probe(), (Findings{true, true})) << "a second probe asks again";
}

TEST(X11PermissionProbe, GrantsNothingWithoutAServer) {
    capture::XvfbServer server(QSize(64, 48));
    ASSERT_TRUE(server.isRunning());
    const auto name = server.displayName();
    server.stop();
    for (const auto &display : {name, QString()})
        EXPECT_EQ(X11PermissionProbe(display, std::chrono::seconds(30)).probe(), Findings{}) << display.toStdString();
}

// An X server that takes connections and never answers: the probe comes back with nothing
// granted, and a second one starts no second connection while the first still waits.
TEST(X11PermissionProbe, AStalledServerHoldsNoProbeUpPastItsBound) {
    QTcpServer stalled;
    int display = -1;
    for (int n = 40; n < 100 && display < 0; ++n)
        if (stalled.listen(QHostAddress::LocalHost, static_cast<quint16>(6000 + n))) display = n;
    ASSERT_GE(display, 0);
    X11PermissionProbe probe(QStringLiteral("127.0.0.1:%1").arg(display), std::chrono::milliseconds(50));
    EXPECT_EQ(probe.probe(), Findings{});
    ASSERT_TRUE(stalled.waitForNewConnection(30000)) << "the probe's connection";
    std::unique_ptr<QTcpSocket> accepted(stalled.nextPendingConnection());
    EXPECT_EQ(probe.probe(), Findings{});
    EXPECT_FALSE(stalled.waitForNewConnection(0)) << "a second connection beside the stalled one";
    accepted->close();  // the waiting probe fails and its thread ends
}

}  // namespace
}  // namespace tolvan::permissions
