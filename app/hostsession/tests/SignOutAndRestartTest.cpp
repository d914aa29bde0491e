// Sign-out with its notices and the presence, and the dashboard's Retry and Refresh.
#include "SessionFixture.h"

#include "core/RemoteSystemAction.h"
#include "log/testing/CapturingLogSink.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;
using protocol::RemoteSystemAction;

// Runs sign-out, Retry and Refresh to their end and reads back the requests, notices and state
// they leave. Sign-out sends its notices while the controller can still be reached, then ends the
// session, stops the tunnel and forgets the account. Retry retires the poll, resets the port
// mapping, stops the tunnel and starts a new service task. Refresh keeps hosting, sends a
// heartbeat and publishes an active session's screen again, but turns into a restart when a
// service error is set.
class SignOutTest : public SessionFixture {
protected:
    // Joins method, path, authorization and timeout of each sign-out request into one string, so a
    // test can compare the whole request at once. A missing authorization leaves an empty place
    // between two spaces.
    std::vector<std::string> presenceRequests() const {
        std::vector<std::string> found;
        for (const auto &r : controlPlane->requests) {
            if (r.path.endsWith(QLatin1String("/signed-out"))) {
                found.push_back(r.method.toStdString() + " " + r.path.toStdString() + " " +
                                r.authorization.value_or("").toStdString() + " " +
                                std::to_string(r.timeout.count()));
            }
        }
        return found;
    }
};

TEST_F(SignOutTest, TellsTheRoomsControllerSignedOutThenEndedAndForgetsTheAccount) {
    startPolling();
    const auto session = connect().sessionId;
    // Set by hand so that its disappearance after sign-out can be seen.
    state().pairCode.set(QStringLiteral("PAIR-1"));
    async::runTask(model->signOut({}));

    const auto notices = sent<RemoteSystemAction>("system.action");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].payload, RemoteSystemAction::hostSignedOut);
    EXPECT_EQ(notices[1].payload, RemoteSystemAction::endSession);
    // The sequence numbers let the controller learn the reason before the end. In the other order
    // it would see an ordinary end of session.
    EXPECT_LT(notices[0].sequence, notices[1].sequence);
    EXPECT_EQ(notices[0].sessionID, session);
    // The request still bears the host's credential, so that has to be taken before the
    // installation is forgotten. The host ID is in lower case on this path.
    EXPECT_THAT(presenceRequests(),
                ElementsAre("POST /tolvan-remote/internal/hosts/" + kHostID.toLowerString() +
                            "/signed-out Bearer host-credential 3000"));
    EXPECT_FALSE(sessionState().sessionPollTask);
    EXPECT_FALSE(state().authenticatedUserID);
    EXPECT_FALSE(state().installation.value());
    EXPECT_FALSE(state().pairCode.value());
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Sign in to make this Mac available."));
    // The router mappings, the agent and the message counter stay.
    EXPECT_TRUE(portMapping->calls.empty());
    EXPECT_TRUE(hostServices.calls().empty());
    // The two notices account for the whole count, so sign-out did not reset the counter.
    EXPECT_EQ(sessionState().hostSequence, 2u);
}

TEST_F(SignOutTest, AControllerOnTheTunnelHearsBothNoticesBeforeTheTunnelStops) {
    startPolling();
    auto &t = openTunnel();
    connectOverTunnel();
    // Drops the calls made while connecting, so the exact list below holds those of the sign-out
    // alone.
    t.calls.clear();
    async::runTask(model->signOut({}));
    // The order matters: both notices need a tunnel that still carries messages, so the screen,
    // the room and finally the tunnel are taken down after them.
    EXPECT_THAT(t.calls, ElementsAre("send:system.action", "send:system.action", "not busy", "stopDirectScreenShare",
                                     "room disconnect", "stop"));
    ASSERT_EQ(t.sentMessages.size(), 2u);
    const auto first = protocol::decode<protocol::MessageEnvelope<RemoteSystemAction>>(
        protocol::parseJson(t.sentMessages[0].second.toStdString()), {});
    EXPECT_EQ(first.payload, RemoteSystemAction::hostSignedOut);
    EXPECT_FALSE(state().directPeerTunnel);
}

TEST_F(SignOutTest, WithoutASessionNothingIsToldButThePresenceIsCleared) {
    startPolling();
    async::runTask(model->signOut({}));
    EXPECT_TRUE(sent<RemoteSystemAction>("system.action").empty());
    // Presence belongs to the host and not to a session, so it is cleared even when no controller
    // was connected.
    EXPECT_EQ(presenceRequests().size(), 1u);
}

TEST_F(SignOutTest, WithoutAnInstallationNoPresenceIsCleared) {
    // A user without an installation: there is no host ID or credential to build the request from,
    // so it is left out.
    state().authenticatedUserID = "user-1";
    async::runTask(model->signOut({}));
    EXPECT_TRUE(presenceRequests().empty());
}

class PresenceAnswer : public SignOutTest, public ::testing::WithParamInterface<int> {};

// Even 204, a success by HTTP rules, is not the expected answer. Either status is only logged, and
// sign-out still finishes with its usual text.
TEST_P(PresenceAnswer, OtherThanOkIsLoggedAsAnInvalidResponse) {
    log::CapturingLogSink logs;
    startPolling();
    controlPlane->signedOutStatus = GetParam();
    async::runTask(model->signOut({}));
    EXPECT_TRUE(logs.contains(QStringLiteral("HostPresence"),
                              QStringLiteral("Could not clear local Host presence on sign-out: The remote service "
                                             "returned an invalid response.")));
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Sign in to make this Mac available."));
}

INSTANTIATE_TEST_SUITE_P(Status, PresenceAnswer, ::testing::Values(204, 401));

// --- Retry and Refresh.

class RestartTest : public SessionFixture {
protected:
    // Counts requests that carry the claim as false. The loop's own polls send true, so they do
    // not disturb the number.
    int heartbeats() const {
        int n = 0;
        for (const auto &r : controlPlane->requests) n += r.claim == QByteArray("false") ? 1 : 0;
        return n;
    }
};

TEST_F(RestartTest, RetryWithoutAUserDoesNothing) {
    async::runTask(model->restartHosting({}));
    EXPECT_TRUE(portMapping->calls.empty());
    EXPECT_FALSE(state().serviceTask);
}

TEST_F(RestartTest, RetryRetiresThePollStopsTheTunnelAndStartsHostingAgain) {
    startPolling();
    auto &t = openTunnel();
    state().lastPublishedEndpoint = protocol::Url::parse("https://198.51.100.4:20443");
    state().serviceErrorCode.set(QStringLiteral("TR-HOST-001"));
    // Kept because the restart retires this task, and the session state may then no longer hold
    // it.
    const auto poll = sessionState().sessionPollTask;
    async::runTask(model->restartHosting({}));
    EXPECT_TRUE(poll->isCancelled());
    EXPECT_THAT(portMapping->calls, ElementsAre("reset"));
    EXPECT_EQ(t.stops(), 1);
    EXPECT_FALSE(state().directPeerTunnel);
    EXPECT_FALSE(state().lastPublishedEndpoint);
    EXPECT_FALSE(state().serviceErrorCode.value());
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
    ASSERT_TRUE(state().serviceTask);
    // The restart returns while the new service task is still running, so hosting goes on in the
    // background.
    EXPECT_FALSE(state().serviceTask->hasEnded());
}

TEST_F(RestartTest, RefreshWithAServiceErrorRestartsInstead) {
    startPolling();
    state().hasServiceError.set(true);
    async::runTask(model->refreshStatus({}));
    // No heartbeat shows that the refresh handed over to the restart before doing any work of its
    // own.
    EXPECT_EQ(heartbeats(), 0);
    EXPECT_TRUE(state().serviceTask);
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Connecting to Tolvan Remote…"));
}

TEST_F(RestartTest, RefreshWithoutScreenRecordingSendsTheHeartbeatOnly) {
    startPolling();
    permissions->snapshot.screenCapture = protocol::PermissionState::denied;
    state().serviceErrorCode.set(QStringLiteral("TR-REFRESH-001"));
    // Clears what starting the loop recorded, so an empty list below speaks for the refresh alone.
    devices->record().calls.clear();
    async::runTask(model->refreshStatus({}));
    EXPECT_EQ(heartbeats(), 1);
    EXPECT_TRUE(devices->callsOf("remoteDisplay").empty());
    // A refresh that succeeds removes the code an earlier failed one left behind.
    EXPECT_FALSE(state().serviceErrorCode.value());
    EXPECT_FALSE(state().hasServiceError.value());
}

TEST_F(RestartTest, RefreshDuringASessionPublishesItsScreenAgain) {
    displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
    startPolling();
    connect();
    async::runTask(session->screen().publishScreen({}, 2));
    timeline.clear();
    async::runTask(model->refreshStatus({}));
    // The refresh captures display 2 again, the one in use, and does not go back to the first.
    EXPECT_THAT(callsOf("capture start"), ElementsAre("capture start 2"));

    displays.pop_back();
    timeline.clear();
    async::runTask(model->refreshStatus({}));
    // With display 2 gone, the same refresh falls back to display 1 and keeps the session.
    EXPECT_THAT(callsOf("capture start"), ElementsAre("capture start 1"));
}

TEST_F(RestartTest, RefreshOfASessionOnTheTunnelRestartsTheTunnelsScreen) {
    startPolling();
    auto &t = openTunnel();
    connectOverTunnel();
    t.calls.clear();
    timeline.clear();
    async::runTask(model->refreshStatus({}));
    EXPECT_THAT(t.calls, ::testing::Contains("startDirectScreenShare:1"));
    // The room's capture must stay idle, because this session's screen runs through the tunnel.
    EXPECT_TRUE(callsOf("capture start").empty());
}

TEST_F(RestartTest, AnUnreachableControlPlaneShowsTheRefreshCode) {
    startPolling();
    controlPlane->unreachable = http::HttpError::Kind::CannotConnect;
    async::runTask(model->refreshStatus({}));
    const QString text = QString::fromUtf8(http::userDescription(http::HttpError::Kind::CannotConnect));
    // The failed refresh sets the service error, so the next Refresh takes the restart path.
    EXPECT_TRUE(state().hasServiceError.value());
    EXPECT_EQ(state().serviceErrorCode.value(), QStringLiteral("TR-REFRESH-001"));
    EXPECT_EQ(state().serviceErrorMessage.value(), text);
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Could not refresh status: ") + text);
}

}  // namespace
}  // namespace tolvan::hostsession::testing
