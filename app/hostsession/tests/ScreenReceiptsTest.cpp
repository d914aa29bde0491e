// Screen receipts: the gate's rules, the state they move, and the watchdog's 25 s and 12 s rules
// with the repair they lead to, on virtual time.
#include "SessionFixture.h"

#include "core/ScreenReceipt.h"
#include "log/testing/CapturingLogSink.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

class ScreenReceiptsTest : public SessionFixture {
protected:
    // Returns the session's id, which each envelope has to carry to be accepted.
    Uuid roomSession(std::optional<Uuid> client = kClientID) {
        startPolling();
        return connect(client).sessionId;
    }
    // A repair is recognised by its use of the port mapping, which connecting and ending a session
    // leave alone in these tests.
    bool repaired() const { return !portMapping->calls.empty(); }
};

// Each accepted receipt adds an activity to the session log, but the log message about the decoded
// screen is written for the first one only. Two receipts therefore give two activities and one
// message.
TEST_F(ScreenReceiptsTest, TheFirstReceiptShowsTheControllerReceivingAndIsRecorded) {
    log::CapturingLogSink logs;
    const auto session = roomSession();
    receipt(session, 1);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());
    EXPECT_EQ(state().statusMessage.value(), QStringLiteral("The controller is receiving this Mac's screen."));
    ASSERT_EQ(sessionLog->activities.size(), 1u);
    EXPECT_EQ(sessionLog->activities[0].sessionID, session);
    EXPECT_EQ(sessionLog->activities[0].device, sessionState().connectedDevices.value().front());
    EXPECT_EQ(sessionLog->activities[0].at, clock.wallTime());
    receipt(session, 2);
    const auto decoded = logs.messages(QStringLiteral("HostConnection"));
    EXPECT_EQ(std::count_if(decoded.begin(), decoded.end(),
                            [](const QString &m) { return m.startsWith(QLatin1String("Controller decoded screen")); }),
              1);
    EXPECT_EQ(sessionLog->activities.size(), 2u);
}

TEST_F(ScreenReceiptsTest, WithoutEventPostingTheControllerOnlyViews) {
    // The fixture grants all permissions. This one is withdrawn before the session connects, so
    // the first receipt leads to view only instead of connected.
    permissions->snapshot.eventPosting = protocol::PermissionState::denied;
    const auto session = roomSession();
    receipt(session, 1);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::viewOnly());
}

TEST_F(ScreenReceiptsTest, OnlyNewFramesOfTheCurrentTrackFromTheControllerCount) {
    const auto session = roomSession();
    receipt(session, 2);
    const auto first = sessionState().screenReceiptGate->receivedAt();
    // Time moves on so that a wrongly accepted receipt would show as a later time than the first.
    clock.advance(1s);
    receipt(session, 2);  // the same frame again
    receipt(session, 1);  // an older one
    receipt(session, 5, std::string("client-" + Uuid::random().toLowerString()));  // another participant
    send("screen.received", protocol::ScreenReceipt{"TR_old", 9}, session);         // another track
    // The right track and a new frame, but an unknown session.
    send("screen.received", protocol::ScreenReceipt{sessionState().screenPublication->sid, 9}, Uuid::random());
    // Everything fits except the envelope's version, 2 instead of 1.
    send("screen.received", protocol::ScreenReceipt{sessionState().screenPublication->sid, 9}, session, std::nullopt,
         2);
    EXPECT_EQ(sessionState().screenReceiptGate->receivedAt(), first);
    EXPECT_EQ(sessionState().screenReceiptGate->lastFrameNumber(), 2u);
    EXPECT_EQ(sessionLog->activities.size(), 1u);
}

// Input sent before the new track is confirmed is dropped, not kept for later: of the three key
// events only the one after the receipt is injected.
TEST_F(ScreenReceiptsTest, AfterADisplaySwitchInputWaitsForAReceiptOfTheNewTrack) {
    displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
    const auto session = roomSession();
    receipt(session, 1);
    const auto oldTrack = sessionState().screenPublication->sid;
    async::runTask(this->session->screen().publishScreen({}, 2));
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
    EXPECT_EQ(sessionState().screenReceiptGate->lastFrameNumber(), 0u);
    const protocol::RemoteInputEvent key = protocol::RemoteInputEvent::Key{4, protocol::KeyPhase::down, {}, false};
    send("control.reliable", key, session);
    // Frame 7 is higher than any seen, but it belongs to the old track and must not open the gate
    // for the new one.
    send("screen.received", protocol::ScreenReceipt{oldTrack, 7}, session);
    send("control.reliable", key, session);
    EXPECT_TRUE(injector->injected.empty());
    // Frame 1 counts again although the old track had reached it, because the new gate starts from
    // 0.
    receipt(session, 1);
    send("control.reliable", key, session);
    EXPECT_EQ(injector->injected.size(), 1u);
}

TEST_F(ScreenReceiptsTest, AFirstReceiptWithinTwentyFiveSecondsPreventsTheRepair) {
    const auto session = roomSession();
    // The check at 24 s has run by now and still found the 25 s limit unreached.
    clock.advance(24s);
    receipt(session, 1);
    // This is 34 s into the session but only 10 s after the receipt. Once a receipt has come, the
    // 12 s limit counts from it.
    clock.advance(10s);
    EXPECT_FALSE(repaired());
    EXPECT_EQ(sessionState().activeSessionId, session);
}

TEST_F(ScreenReceiptsTest, WithoutAnyReceiptTheRepairComesAtTheCheckAtTwentySixSeconds) {
    log::CapturingLogSink logs;
    const auto session = roomSession();
    clock.advance(25s);  // checks at 2, 4, ..., 24 s
    EXPECT_FALSE(repaired());
    // The 25 s limit passed between two checks, so the one at 26 s is the first to see it.
    clock.advance(1s);
    EXPECT_TRUE(repaired());
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(injector->releases, 3);  // at the model's making, the repair and the session's end
    EXPECT_TRUE(logs.contains(QStringLiteral("HostConnection"),
                              QStringLiteral("Screen receipt expired; repairing route for session ") +
                                  QString::fromStdString(session.toString())));
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::offline());
    // The end of a session sets the waiting message, so the repair has to write its own text after
    // that end.
    EXPECT_EQ(state().statusMessage.value(),
              QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
}

// Receipts come at 0, 5, ..., 35 s and the loop leaves the clock at 40 s. No check in it sees a
// gap above 5 s.
TEST_F(ScreenReceiptsTest, ReceiptsEveryFiveSecondsKeepTheSessionAndAGapOfThirteenRepairsIt) {
    const auto session = roomSession();
    std::uint64_t frame = 0;
    for (int i = 0; i < 8; ++i) {
        receipt(session, ++frame);
        clock.advance(5s);
    }
    EXPECT_FALSE(repaired());
    // The last receipt came 5 s ago; the checks run every 2 s from the session's start.
    clock.advance(7s);  // 12 s since it
    EXPECT_FALSE(repaired());
    // The check at 48 s sees 13 s, which is over the limit of 12 s.
    clock.advance(2s);
    EXPECT_TRUE(repaired());
}

TEST_F(ScreenReceiptsTest, AWatchdogOfAReplacedSessionStopsWithoutRepairing) {
    const auto first = roomSession();
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    clock.advance(10s);
    const auto second = connect().sessionId;
    // A watch of the first session while the second one runs ends at its first check.
    session->receipts().startScreenReceiptWatchdog(first);
    clock.advance(2s);
    EXPECT_TRUE(sessionState().screenReceiptWatchdog->hasEnded());
    // The second session has had no receipt for 32 s, past its 25 s limit. It is still not
    // repaired, because the call above put the first session's watch in the place of its own.
    clock.advance(30s);
    EXPECT_FALSE(repaired());
    EXPECT_EQ(sessionState().activeSessionId, second);
}

// Without a device id the screen is still published, but no receipts are expected. With no
// watchdog to measure them, 60 s of silence have no effect.
TEST_F(ScreenReceiptsTest, AControllerWithoutDeviceIdGetsNoGateNoInputAndNoRepair) {
    const auto session = roomSession(std::nullopt);
    EXPECT_FALSE(sessionState().screenReceiptGate);
    EXPECT_FALSE(sessionState().screenReceiptWatchdog);
    EXPECT_EQ(room().publications().size(), 1u);
    clock.advance(60s);
    EXPECT_FALSE(repaired());
    EXPECT_EQ(sessionState().activeSessionId, session);
}

TEST_F(ScreenReceiptsTest, ARepairStopsAfterTheEndWhenANewSessionConnectedMeanwhile) {
    const auto session = roomSession();
    receipt(session, 1);
    // The end waits at the control plane, after the active session was cleared. That opens the gap
    // in which the next session can connect.
    controlPlane->holdEnds.emplace();
    // A room that starts reconnecting sets off a repair at once, without waiting for the watchdog.
    room().startReconnecting();
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    // While the control plane takes its time with the end, the next session connects.
    const auto next = connect().sessionId;
    EXPECT_EQ(sessionState().activeSessionId, next);
    // The repair resumes after its end and finds another session active. Going on would disturb
    // the route that session uses, so it leaves the port mapping and the status message alone.
    controlPlane->holdEnds->complete(true);
    // Removed so that later ends are not held.
    controlPlane->holdEnds.reset();
    clock.drain();
    EXPECT_FALSE(repaired());
    EXPECT_EQ(sessionState().activeSessionId, next);
    // The code with its brackets is 16 characters long.
    EXPECT_NE(state().statusMessage.value().left(16), QStringLiteral("[TR-SESSION-002]"));
}

TEST_F(ScreenReceiptsTest, ARepairWithoutASessionDoesNothing) {
    startPolling();
    async::runTask(session->receipts().repairMediaRoute({}));
    EXPECT_FALSE(repaired());
    // The one release is from the model's making. A repair would have added to it.
    EXPECT_EQ(injector->releases, 1);
}

}  // namespace
}  // namespace tolvan::hostsession::testing
