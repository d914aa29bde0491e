#include "shell/X11SessionPermissions.h"

#include "input/XTestEventPoster.h"
#include "input/testing/RecordingEventPoster.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvan::shell {
namespace {

using protocol::PermissionState;

TEST(X11SessionPermissions, TheThreeSessionPermissionsFollowWhetherTheInputLayerCanPost) {
    input::RecordingEventPoster poster;
    const auto granted = [](PermissionState state) {
        return host::PermissionSnapshot{state, state, state, PermissionState::denied};
    };
    EXPECT_EQ(X11SessionPermissions(nullptr).permissionSnapshot(), granted(PermissionState::denied)) << "no display";
    X11SessionPermissions permissions(&poster);
    EXPECT_EQ(permissions.permissionSnapshot(), granted(PermissionState::granted));
    poster.accepting = false;
    EXPECT_EQ(permissions.permissionSnapshot(), granted(PermissionState::denied));
}

// An X server that takes connections and never answers: a snapshot neither waits for it nor
// connects to it, however often it is taken.
TEST(X11SessionPermissions, AStalledServerHoldsNoSnapshotUp) {
    QTcpServer stalled;
    int display = -1;
    for (int n = 40; n < 100 && display < 0; ++n)
        if (stalled.listen(QHostAddress::LocalHost, static_cast<quint16>(6000 + n))) display = n;
    ASSERT_GE(display, 0);
    input::XTestEventPoster poster(QStringLiteral("127.0.0.1:%1").arg(display));
    std::vector<std::unique_ptr<QTcpSocket>> accepted;  // closed first: the poster's connecting thread then ends
    ASSERT_TRUE(stalled.waitForNewConnection(30000)) << "the input layer's own connection";
    accepted.emplace_back(stalled.nextPendingConnection());

    X11SessionPermissions permissions(&poster);
    for (int pass = 0; pass < 5; ++pass) (void)permissions.permissionSnapshot();
    EXPECT_FALSE(stalled.waitForNewConnection(0)) << "a snapshot connected to the server";
}

}  // namespace
}  // namespace tolvan::shell
