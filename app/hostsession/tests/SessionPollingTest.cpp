// The session loop: the 0.25 s poll with the claim, when it ends, and how claimed sessions are
// connected in the room or on the tunnel, or fail without taking the host offline.
#include "SessionFixture.h"

#include "core/DisplaySelection.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"
#include "hostsession/HostDeviceHandling.h"
#include "log/testing/CapturingLogSink.h"
#include "room/RoomError.h"
#include "workspace/testing/RecordingWorkspace.h"

#include <algorithm>

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

// Drives the host's session loop on a clock the tests advance by hand, and reads back what it
// asked of the recorded control plane, rooms, tunnel and devices. A test starts the loop, which
// sends its first request at once, then puts a session on offer and lets the next pass claim it.
// The claimed session takes the room or the tunnel, publishes a screen and stays connecting until
// the controller confirms receipt. Ended sessions are remembered by ID, so a later offer of the
// same one is passed over. The parameterized suites run one scenario over a table of cases.
class SessionPollingTest : public SessionFixture {};

TEST_F(SessionPollingTest, AsksForTheStatusWithTheClaimFourTimesASecond) {
    startPolling();
    ASSERT_EQ(controlPlane->statusRequests(), 1);
    const auto &first = controlPlane->requests.front();
    EXPECT_EQ(first.path, QStringLiteral("/tolvan-remote/hosts/") + QString::fromStdString(kHostID.toString()) +
                              QStringLiteral("/status"));
    EXPECT_EQ(first.claim, QByteArray("true"));
    EXPECT_EQ(first.authorization, QByteArray("Bearer host-credential"));

    // The passes fall at 0, 250, 500, 750, 1000 and 1250 ms. One millisecond short of the interval
    // nothing new is sent, and the full second after the second request adds exactly four, which
    // gives six.
    clock.advance(249ms);
    EXPECT_EQ(controlPlane->statusRequests(), 1);
    clock.advance(1ms);
    EXPECT_EQ(controlPlane->statusRequests(), 2);
    clock.advance(1s);
    EXPECT_EQ(controlPlane->statusRequests(), 6);
}

TEST_F(SessionPollingTest, AFailedPollIsTriedAgainAndChangesNothing) {
    startPolling();
    // The loop is already running when the control plane goes away, so the failures hit later
    // passes and not the start.
    controlPlane->unreachable = http::HttpError::Kind::CannotConnect;
    const auto status = state().statusMessage.value();
    clock.advance(500ms);
    // The request at the start plus two failed ones at 250 and 500 ms. A failure neither stops the
    // loop nor changes its pace.
    EXPECT_EQ(controlPlane->statusRequests(), 3);
    EXPECT_EQ(state().statusMessage.value(), status);
    controlPlane->unreachable.reset();
    // Claiming a session after the failures proves that the same loop is still alive, which the
    // unchanged status text alone would not show.
    const auto session = connect();
    EXPECT_EQ(sessionState().activeSessionId, session.sessionId);
}

// One way for a running loop to lose its right to go on. Each case changes a single thing, so a
// failing case names the condition that is no longer checked.
struct EndCase {
    const char *name;
    // Takes both states because the user and the installation live in the host's state, while the
    // poll generation lives in the session's.
    std::function<void(host::HostAppState &, SessionState &)> change;
};
class PollingEnds : public SessionPollingTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PollingEnds, AtTheNextPassWithoutARequest) {
    startPolling();
    // The task is held here because a loop that ends can clear the field in the session state, and
    // there would be nothing left to ask whether it ended.
    const auto task = sessionState().sessionPollTask;
    GetParam().change(state(), sessionState());
    clock.advance(250ms);
    // Still only the request from the start. The pass at 250 ms has to check its conditions before
    // it asks, or a signed-out host would claim one more session.
    EXPECT_EQ(controlPlane->statusRequests(), 1);
    EXPECT_TRUE(task->hasEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Loop, PollingEnds,
    ::testing::Values(
        EndCase{"SignedOut", [](host::HostAppState &s, auto &) { s.authenticatedUserID.reset(); }},
        EndCase{"AnotherUser", [](host::HostAppState &s, auto &) { s.authenticatedUserID = "user-2"; }},
        EndCase{"InstallationGone", [](host::HostAppState &s, auto &) { s.installation.set(std::nullopt); }},
        EndCase{"AnotherHost",
                [](host::HostAppState &s, auto &) {
                    // Only the host ID and the name change while the user stays the same, so the
                    // loop must compare the installation itself and not merely find that one is
                    // present.
                    s.installation.set(account::HostInstallation{Uuid::random(), "other"});
                }},
        EndCase{"AnotherGeneration", [](host::HostAppState &, SessionState &s) { s.sessionPollGenerations.begin(); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionPollingTest, AnEndedLoopClearsItsTask) {
    startPolling();
    state().authenticatedUserID = "user-2";
    clock.advance(250ms);
    // An empty task is how the rest of the host sees that no loop runs. A finished task left in
    // the field would look like a loop in progress.
    EXPECT_FALSE(sessionState().sessionPollTask);
    EXPECT_FALSE(session->isPolling());
}

TEST_F(SessionPollingTest, ARetiredLoopLeavesItsSuccessorInPlace) {
    startPolling();
    const auto old = session->stopPolling();  // as a restart retires it
    // The successor starts before the old loop has had its next pass, so for a moment both exist.
    // It sends its own first request at once.
    startSessionPolling();
    const auto successor = sessionState().sessionPollTask;
    clock.advance(250ms);
    EXPECT_TRUE(old->hasEnded());
    // The old loop ends during this pass, and an ended loop clears the task field. It may do so
    // only while the field is still its own, or it would wipe out the successor's task and leave a
    // running loop that nobody can stop.
    EXPECT_EQ(sessionState().sessionPollTask, successor);
    EXPECT_FALSE(successor->hasEnded()) << "the successor's generation stays current";
    EXPECT_EQ(controlPlane->statusRequests(), 3);  // the old loop's first, the new one's two
}

TEST_F(SessionPollingTest, AClaimedSessionJoinsTheHostsOwnRoomAndPublishesTheScreen) {
    log::CapturingLogSink logs;
    startPolling();
    const auto pending = connect();

    // Asserted and not just expected, because the lines below index the first call.
    ASSERT_EQ(room().connectCalls().size(), 1u);
    EXPECT_EQ(room().connectCalls()[0].url, QStringLiteral("ws://127.0.0.1:7880"));  // never the session's URL
    EXPECT_EQ(room().connectCalls()[0].token, QStringLiteral("host-media-token"));
    EXPECT_TRUE(logs.contains(QStringLiteral("HostConnection"),
                              QStringLiteral("Claimed remote session ") + QString::fromStdString(pending.sessionId.toString())));
    EXPECT_EQ(sessionState().activeSessionId, pending.sessionId);
    EXPECT_EQ(sessionState().activeSessionRoute, hostsession::SessionRoute::room);
    EXPECT_FALSE(sessionState().locallyEndedSessionId);
    EXPECT_THAT(sessionState().connectedDevices.value(),
                ElementsAre(host::ConnectedHostDevice{pending.sessionId, kClientID, QStringLiteral("Travel iPad"),
                                                      protocol::ControllerDeviceFamily::iPad}));
    ASSERT_EQ(room().publications().size(), 1u);
    EXPECT_EQ(room().publications()[0].track->name(), "screen-1");
    // The gate ties the receipt to one controller and one track, so a confirmation for another
    // track or from someone else can be told apart.
    ASSERT_TRUE(sessionState().screenReceiptGate);
    EXPECT_EQ(sessionState().screenReceiptGate->clientIdentity(), controllerIdentity());
    EXPECT_EQ(sessionState().screenReceiptGate->trackSID(), room().publications()[0].sid);
    // Publishing is not yet success. Without a receipt the gate has no time, the watchdog is
    // running and the state stays at connecting, as the checks below show.
    EXPECT_FALSE(sessionState().screenReceiptGate->receivedAt());
    EXPECT_TRUE(sessionState().screenReceiptWatchdog);
    EXPECT_EQ(sessionState().activeDisplayID.value(), 1u);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Waiting for the controller to receive the screen…"));
    EXPECT_EQ(devices->callsOf("publishDisplayState").size(), 1u);
}

// A name as the controller sends it, with the name and the device family the host is expected to
// show for it.
struct NameCase {
    const char *name;
    // Nullopt stands for a session offered without a name, which is a different input from a name
    // made only of white space, though both end in the same fallback.
    std::optional<std::string> displayName;
    QString shown;
    protocol::ControllerDeviceFamily family;
};
class ControllerName : public SessionPollingTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ControllerName, IsTrimmedAndGivesTheFamily) {
    startPolling();
    offer(kClientID, GetParam().displayName);
    // The offer alone does nothing. The pass 250 ms after the start claims it and fills the device
    // list.
    clock.advance(250ms);
    ASSERT_EQ(sessionState().connectedDevices.value().size(), 1u);
    EXPECT_EQ(sessionState().connectedDevices.value()[0].displayName, GetParam().shown);
    EXPECT_EQ(sessionState().connectedDevices.value()[0].family, GetParam().family);
}

// The padded name loses its leading spaces and the trailing space and line break but keeps its
// capitals, and IPHONE still gives the iPhone family, so the match ignores case. A name without a
// known device word keeps its text and gets the unknown family.
INSTANTIATE_TEST_SUITE_P(
    Device, ControllerName,
    ::testing::Values(
        NameCase{"Absent", std::nullopt, QStringLiteral("Tolvan Remote"), protocol::ControllerDeviceFamily::unknown},
        NameCase{"Blank", std::string(" \n\t "), QStringLiteral("Tolvan Remote"),
                 protocol::ControllerDeviceFamily::unknown},
        NameCase{"Padded", std::string("  Ada's IPHONE \n"), QStringLiteral("Ada's IPHONE"),
                 protocol::ControllerDeviceFamily::iPhone},
        NameCase{"AMac", std::string("Studio"), QStringLiteral("Studio"), protocol::ControllerDeviceFamily::unknown}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionPollingTest, TheActiveAndTheLocallyEndedSessionAreNeverConnectedAgain) {
    startPolling();
    controlPlane->offerAgain = true;  // a control plane that keeps offering what was claimed
    const auto first = connect();
    // Four more passes each get the same session offered while it is active. A second room or a
    // second connect call would mean the host had interrupted its own session.
    clock.advance(1s);
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_EQ(room().connectCalls().size(), 1u);

    // The controller leaves; the same session stays on offer.
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    // With no active session left, comparing with the active ID no longer holds the offer back.
    // The remembered ID is what stops the next pass from reconnecting a session whose controller
    // has gone.
    EXPECT_EQ(sessionState().locallyEndedSessionId, first.sessionId);
    clock.advance(1s);
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_FALSE(sessionState().activeSessionId);
}

TEST_F(SessionPollingTest, AnAnswerWithoutTheListKeepsTheSessionAndAnEmptyOneEndsIt) {
    startPolling();
    const auto pending = connect();
    // The answer now carries no list at all. That says nothing about the session, so four passes
    // in a row leave it running.
    controlPlane->authorized.reset();
    clock.advance(1s);
    EXPECT_EQ(sessionState().activeSessionId, pending.sessionId);

    // An empty list is present and names no session, which is a clear statement that the active
    // one is no longer authorized. One pass is enough to end it.
    controlPlane->authorized.emplace();
    clock.advance(250ms);
    EXPECT_FALSE(sessionState().activeSessionId);
    // The controller is told, and the control plane hears the end.
    const auto notices = sent<protocol::RemoteSystemAction>("system.action");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, protocol::RemoteSystemAction::endSession);
    EXPECT_THAT(controlPlane->endedSessions, ElementsAre(pending.sessionId));
}

TEST_F(SessionPollingTest, WithoutScreenRecordingTheClaimedSessionIsEndedOnceAndRemembered) {
    // Denied before the loop starts, so the session is claimed first and only then found
    // impossible to serve.
    permissions->snapshot.screenCapture = protocol::PermissionState::denied;
    startPolling();
    controlPlane->offerAgain = true;
    const auto pending = connect();
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::permissionRequired());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Screen Recording permission is required."));
    // The control plane goes on offering this session, so the ID has to be remembered even though
    // the session never became active.
    EXPECT_EQ(sessionState().locallyEndedSessionId, pending.sessionId);
    EXPECT_THAT(controlPlane->endedSessions, ElementsAre(pending.sessionId));

    // Later passes neither connect it again nor replace the room; the loop goes on.
    const auto roomsBefore = rooms.size();
    const auto requestsBefore = controlPlane->statusRequests();
    clock.advance(1s);
    EXPECT_EQ(rooms.size(), roomsBefore);
    // Four passes in one second, as in the normal rhythm. The refusal does not slow or stop the
    // loop.
    EXPECT_EQ(controlPlane->statusRequests(), requestsBefore + 4);
    // The end is reported for the first claim only, although the same session was on offer in all
    // four later passes.
    EXPECT_EQ(controlPlane->endedSessions.size(), 1u);
}

TEST_F(SessionPollingTest, AFailureAfterTheJoinEndsTheSessionAndTheHostStaysOnline) {
    log::CapturingLogSink logs;
    startPolling();
    // The room accepts the join and then refuses the track, so the failure comes when there is
    // already a connection to undo.
    prepareRoom = [](room::RecordingRoom &r) { r.failNextPublishTrack(room::RoomError(room::RoomError::Case::notPermitted)); };
    const auto pending = connect();

    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(sessionState().locallyEndedSessionId, pending.sessionId);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::disconnected(protocol::SessionError::transportFailed));
    // The text is put together from the code, the room error's own wording and the assurance about
    // the host, so the user sees the cause and also that nothing needs restarting.
    const QString shown = QStringLiteral("[TR-SESSION-001] ") +
                          QString::fromUtf8(room::RoomError::textOf(room::RoomError::Case::notPermitted)) +
                          QStringLiteral(" The Mac remains online.");
    EXPECT_EQ(state().statusMessage.value(), shown);
    EXPECT_TRUE(logs.contains(QStringLiteral("HostConnection"),
                              QStringLiteral("[TR-SESSION-001] Session failed without taking the Host offline: ")));
    EXPECT_THAT(controlPlane->endedSessions, ::testing::Contains(pending.sessionId));
    // The room had been joined, so it must be left, and only once even though the failure also
    // ends the session.
    EXPECT_EQ(room().disconnectCount(), 1);
    // A failed session must not count as a service error, because Refresh restarts hosting while
    // that flag is set.
    EXPECT_FALSE(state().hasServiceError.value());
    // The host stays online: the loop goes on and takes the next session.
    prepareRoom = {};
    const auto next = connect();
    EXPECT_EQ(sessionState().activeSessionId, next.sessionId);
}

TEST_F(SessionPollingTest, ASessionAskedForOverTheOpenTunnelGetsTheTunnelsScreen) {
    startPolling();
    auto &t = openTunnel();
    const auto pending = connectOverTunnel();

    EXPECT_EQ(sessionState().activeSessionId, pending.sessionId);
    // The number after the colon is the display, so the tunnel shares the same display that is
    // recorded as active below.
    EXPECT_THAT(t.calls, ::testing::Contains("startDirectScreenShare:1"));
    EXPECT_EQ(sessionState().activeDisplayID.value(), 1u);
    ASSERT_TRUE(sessionState().screenReceiptGate);
    // No room publication exists to supply a track SID, so the gate waits for a receipt that names
    // this fixed one.
    EXPECT_EQ(sessionState().screenReceiptGate->trackSID(), "direct-screen");
    EXPECT_TRUE(sessionState().screenReceiptWatchdog);
    EXPECT_EQ(devices->callsOf("publishDisplayState").size(), 1u);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Waiting for the controller to receive the screen…"));
}

// The path follows the route the controller asked over: the tunnel only for a session asked for
// on it, and only while it is open; the room for every other one, where its controller waits.
enum class Tunnel { absent, closed, open };
// One combination of the route a session was asked for on and the state of the tunnel, with the
// path that must serve it.
struct PathCase {
    const char *name;
    // Nullopt is a session whose route was not told. It is treated like a public one and goes to
    // the room.
    std::optional<protocol::RequestRoute> route;
    Tunnel tunnel;
    hostsession::SessionRoute path;
};
class SessionPath : public SessionPollingTest, public ::testing::WithParamInterface<PathCase> {
protected:
    // The host's real devices, so that a display switch goes where the session's handling sends it.
    void SetUp() override {
        // The factory is in place before the base SetUp runs, so whatever that builds can already
        // use it.
        makeDevices = [this](const SessionParts &parts) {
            return std::make_unique<HostDeviceHandling>(parts, workspace);
        };
        SessionPollingTest::SetUp();
        // A second display, needed because the test later selects number 2 and expects its name in
        // the status.
        displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
    }
    workspace::RecordingWorkspace workspace;
};

TEST_P(SessionPath, FollowsTheSessionsRouteAndTheTunnel) {
    const auto &c = GetParam();
    startPolling();
    // A closed tunnel is one that exists with its open flag off, while an absent one is never
    // created. Both must lead to the room, but they take different checks to recognise.
    if (c.tunnel != Tunnel::absent) openTunnel().open = c.tunnel == Tunnel::open;
    offer(kClientID, std::string("Travel iPad"), c.route);
    clock.advance(250ms);

    ASSERT_TRUE(sessionState().activeSessionId);
    EXPECT_EQ(sessionState().activeSessionRoute, c.path);
    const bool direct = c.path == hostsession::SessionRoute::direct;
    // A direct session must leave the room untouched, with no connect call and no track. Otherwise
    // the screen would go out on two paths.
    EXPECT_EQ(room().connectCalls().size(), direct ? 0u : 1u);
    EXPECT_EQ(room().publications().size(), direct ? 0u : 1u);
    // The tunnel pointer is null in the absent cases, so its calls can be looked at only here.
    if (tunnel) {
        EXPECT_EQ(std::count(tunnel->calls.begin(), tunnel->calls.end(), "startDirectScreenShare:1"), direct ? 1 : 0);
        EXPECT_TRUE(tunnel->hostSessionBusy);  // busy whichever path serves the session
    }
    ASSERT_TRUE(sessionState().screenReceiptGate);
    // Each path knows the controller by another identity. A gate set up with the wrong one would
    // turn away the genuine receipt.
    EXPECT_EQ(sessionState().screenReceiptGate->clientIdentity(), direct ? "direct-controller" : controllerIdentity());

    // The controller confirms the screen where it is, and the session is connected.
    if (direct) {
        sendOverTunnel("screen.received", protocol::ScreenReceipt{"direct-screen", 1}, *sessionState().activeSessionId);
    } else {
        receipt(*sessionState().activeSessionId, 1);
    }
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());

    // The controller picks the other display: it is shared on the same path.
    if (direct) {
        sendOverTunnel("display.select", protocol::DisplaySelection{2}, *sessionState().activeSessionId);
    } else {
        // The message arrives the same way as the receipt did, so the switch is also tested
        // through the session's own message handling.
        send("display.select", protocol::DisplaySelection{2}, *sessionState().activeSessionId);
    }
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("Sharing HDMI-1 with Tolvan Remote."));
    // Still one in the room after the switch: the second display's track replaced the first, which
    // the single unpublished SID below confirms. The two are not shared side by side.
    EXPECT_EQ(room().publications().size(), direct ? 0u : 1u);
    EXPECT_EQ(room().unpublishedSids().size(), direct ? 0u : 1u);
    if (tunnel) {
        EXPECT_EQ(std::count(tunnel->calls.begin(), tunnel->calls.end(), "startDirectScreenShare:2"), direct ? 1 : 0);
    }
}

// The untold route is paired only with an open tunnel, the one state in which it could be mistaken
// for a direct session.
INSTANTIATE_TEST_SUITE_P(RouteAndTunnel, SessionPath,
                         ::testing::Values(PathCase{"DirectOnAnOpenTunnel", protocol::RequestRoute::direct,
                                                    Tunnel::open, hostsession::SessionRoute::direct},
                                           PathCase{"DirectOnATunnelNotOpen", protocol::RequestRoute::direct,
                                                    Tunnel::closed, hostsession::SessionRoute::room},
                                           PathCase{"DirectWithoutATunnel", protocol::RequestRoute::direct,
                                                    Tunnel::absent, hostsession::SessionRoute::room},
                                           PathCase{"PublicBesideAnOpenTunnel", protocol::RequestRoute::publicRoute,
                                                    Tunnel::open, hostsession::SessionRoute::room},
                                           PathCase{"PublicBesideATunnelNotOpen", protocol::RequestRoute::publicRoute,
                                                    Tunnel::closed, hostsession::SessionRoute::room},
                                           PathCase{"PublicWithoutATunnel", protocol::RequestRoute::publicRoute,
                                                    Tunnel::absent, hostsession::SessionRoute::room},
                                           PathCase{"UntoldBesideAnOpenTunnel", std::nullopt, Tunnel::open,
                                                    hostsession::SessionRoute::room}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionPollingTest, TwoSessionsInARowEachHearTheirControllerInARoomOfTheirOwn) {
    startPolling();
    const auto first = connect();
    receipt(first.sessionId, 1);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    ASSERT_FALSE(sessionState().activeSessionId);

    const auto second = connect();
    // The second session gets a new room and does not reuse the first, so room() below refers to
    // the new one.
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(sessionState().activeSessionId, second.sessionId);
    // The receipt from the first session must not carry over. The state goes back to connecting
    // until the second controller confirms its own screen.
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
    receipt(second.sessionId, 1);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());
    // The first room lost its delegate and was left.
    EXPECT_EQ(rooms[0]->inner().delegate(), nullptr);
    EXPECT_EQ(rooms[0]->inner().disconnectCount(), 1);
}

TEST_F(SessionPollingTest, ANewSessionSharesTheDisplayOfTheLastWhileItCanBeCaptured) {
    displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
    startPolling();
    const auto first = connect();
    // Moves the running session to display 2, as the choice the next session should inherit.
    async::runTask(session->screen().publishScreen({}, 2));
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    async::runTask(session->endActiveSession({}, false));

    connect();
    // Track names carry the display number, so screen-2 shows that the choice outlived the session
    // it was made in.
    EXPECT_EQ(room().publications().at(0).track->name(), "screen-2");
    async::runTask(session->endActiveSession({}, false));

    displays.pop_back();  // unplugged
    connect();
    // Display 2 was still the last one shared but can no longer be captured, so the host falls
    // back to display 1 and does not fail the session.
    EXPECT_EQ(room().publications().at(0).track->name(), "screen-1");
    (void)first;
}

}  // namespace
}  // namespace tolvan::hostsession::testing
