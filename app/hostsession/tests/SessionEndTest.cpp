// The end of a session: what it tells, what it clears at once, and what it takes down after,
// in order.
#include "SessionFixture.h"

#include "core/RemoteSystemAction.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

class SessionEndTest : public SessionFixture {};

// The tunnel's list also receives the capturer's and the room's calls once the tunnel is open, so
// one list shows the order across all three.
TEST_F(SessionEndTest, TakesTheSessionDownInOrder) {
    startPolling();
    auto &t = openTunnel();
    // Closed after its handlers are in place, so the session runs in the room while the tunnel
    // still records what it is told.
    t.open = false;  // a room session beside the host's tunnel
    const auto session = connect().sessionId;
    receipt(session, 1);
    t.calls.clear();
    // Releases also happen before the end, so the test counts from here.
    const auto releases = injector->releases;

    async::runTask(this->session->endActiveSession({}, false));
    // The host is free for others first, then the capture ends, and the room goes last, after
    // whatever still needs it.
    EXPECT_THAT(t.calls, ElementsAre("not busy", "capture stop", "stopDirectScreenShare", "room disconnect"));
    EXPECT_FALSE(t.hostSessionBusy);
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_FALSE(sessionState().activeSessionRoute);
    EXPECT_EQ(sessionState().locallyEndedSessionId, session);
    EXPECT_FALSE(sessionState().screenReceiptGate);
    EXPECT_FALSE(sessionState().screenReceiptWatchdog);
    EXPECT_FALSE(sessionState().screenPublication);
    EXPECT_FALSE(sessionState().fullDisplayCapturer);
    EXPECT_TRUE(sessionState().connectedDevices.value().empty());
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::offline());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Waiting for a signed-in device."));
    EXPECT_THAT(sessionLog->ended, ElementsAre(session));
    EXPECT_THAT(controlPlane->endedSessions, ElementsAre(session));
    EXPECT_EQ(injector->releases, releases + 1);
    // The room outlives the session in the fixture. Without a delegate its late events cannot
    // reach the host.
    EXPECT_EQ(room().delegate(), nullptr);
    EXPECT_TRUE(sent<protocol::RemoteSystemAction>("system.action").empty());  // not told
}

// The notice has to leave before the room disconnects. It can still be read afterwards because the
// fixture keeps the rooms and what was sent in them.
TEST_F(SessionEndTest, TellsTheControllerFirstWhenAsked) {
    startPolling();
    const auto session = connect().sessionId;
    async::runTask(this->session->endActiveSession({}, true));
    const auto notices = sent<protocol::RemoteSystemAction>("system.action");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, protocol::RemoteSystemAction::endSession);
    EXPECT_EQ(notices[0].sessionID, session);
}

TEST_F(SessionEndTest, AnUnreachableControlPlaneDoesNotHoldTheEndBack) {
    startPolling();
    connect();
    // Set after connecting, since the session itself has to be claimed from the control plane.
    controlPlane->unreachable = http::HttpError::Kind::CannotConnect;
    async::runTask(session->endActiveSession({}, true));
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::offline());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Waiting for a signed-in device."));
    EXPECT_EQ(room().disconnectCount(), 1);
}

// The controller is to be told, but there is none. The status is still set as after a real end,
// while no session is recorded as ended.
TEST_F(SessionEndTest, WithoutASessionItResetsAndEndsNothingAtTheControlPlane) {
    startPolling();
    async::runTask(session->endActiveSession({}, true));
    EXPECT_TRUE(controlPlane->endedSessions.empty());
    EXPECT_TRUE(sessionLog->ended.empty());
    EXPECT_FALSE(sessionState().locallyEndedSessionId);
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Waiting for a signed-in device."));
    EXPECT_TRUE(room().sentData().empty());
}

// An end clears the active session before it waits for the control plane, so a new session can be
// claimed during that wait. What remains of the end must then spare whatever the two share, above
// all the tunnel's screen.
TEST_F(SessionEndTest, ASessionThatConnectedOnTheTunnelMeanwhileKeepsItsScreen) {
    startPolling();
    auto &t = openTunnel();
    const auto first = connectOverTunnel().sessionId;
    controlPlane->holdEnds.emplace();
    auto ending = session->endActiveSession({}, false);
    // Runs the end up to its wait at the control plane.
    clock.drain();
    const auto second = connectOverTunnel().sessionId;  // claimed while the control plane takes its time
    ASSERT_EQ(sessionState().activeSessionId, second);
    // From here on the list holds only what the first session's end does after its wait.
    t.calls.clear();
    controlPlane->holdEnds->complete(true);
    async::runTask(std::move(ending));
    // Still busy, now for the second session. A late "not busy" would offer the host while it is
    // in use.
    EXPECT_TRUE(t.hostSessionBusy);
    EXPECT_THAT(t.calls, ::testing::Not(::testing::Contains("stopDirectScreenShare")));
    EXPECT_EQ(sessionState().activeSessionId, second);
    (void)first;
}

}  // namespace
}  // namespace tolvan::hostsession::testing
