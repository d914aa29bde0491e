// The session handling as the host model makes it: what it is once the model is made, the
// desktop-change listener it runs, what the host reads of it, and its end with the model.
#include "SessionFixture.h"

#include "log/testing/CapturingLogSink.h"

#include <stdexcept>

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

// Sets session state by hand instead of connecting, so that a test can have displays without a
// session or the reverse. The device handling behind it records its calls, which the tests compare
// in order.
class HostSessionHandlingTest : public SessionFixture {
protected:
    // A session in progress with one connected controller, as a connection leaves it.
    void beginSession() {
        // The id is set first because the device entry on the next line reads it; the entry
        // carries the session's id as its own.
        sessionState().activeSessionId = Uuid::random();
        sessionState().connectedDevices.set(
            {{*sessionState().activeSessionId, kClientID, "Travel iPad", protocol::ControllerDeviceFamily::iPad}});
    }
    // One display listed, as the screen still lists it.
    void listDisplay() {
        // The screen's list and the session's must agree on display 5. The listener lists the
        // monitors again on a change, and a difference would count as a monitor change on top of
        // the desktop change under test.
        displays = {{5, QStringLiteral("DP-1"), QRect(0, 0, 1920, 1080), 1, true, {}}};
        sessionState().displayIDs = {5};
        sessionState().availableDisplays.set({protocol::RemoteDisplay{5, "DP-1", 1920, 1080, 1, true}});
    }
};

TEST_F(HostSessionHandlingTest, StartsIdleWithOnlyItsDesktopListenerRunning) {
    const auto &s = session->state();
    EXPECT_TRUE(s.availableDisplays.value().empty() && s.availableDesktops.value().empty() &&
                s.connectedDevices.value().empty());
    EXPECT_FALSE(s.activeDisplayID.value() || s.desktopInventoryAvailable.value() || s.activeSessionId);
    EXPECT_EQ(session->parts().platform.hostMediaURL, "ws://127.0.0.1:7880");

    ASSERT_TRUE(s.activeSpaceTask);
    EXPECT_FALSE(s.activeSpaceTask->hasEnded());
    EXPECT_TRUE(spaces->isListening());
    // Polling, the receipt watchdog and the desktop retry each wait for their own cause, so making
    // the model alone must not start them.
    EXPECT_FALSE(s.sessionPollTask || s.screenReceiptWatchdog || s.desktopInventoryRetryTask);
    EXPECT_TRUE(rooms.empty()) << "the room is made on its first read";
    // Held input from an earlier run is let go.
    EXPECT_EQ(injector->releases, 1);
}

// One desktop change under given conditions: whether a display is listed, whether a session is
// active, the calls expected in order, and whether the change is logged.
struct DesktopChangeCase {
    const char *name;
    bool displays;
    bool session;
    std::vector<std::string> calls;
    bool logged;
};

class DesktopChange : public HostSessionHandlingTest, public ::testing::WithParamInterface<DesktopChangeCase> {};

TEST_P(DesktopChange, RefreshesAndTellsTheController) {
    const auto &c = GetParam();
    log::CapturingLogSink logs;
    if (c.displays) listDisplay();
    // Set directly because the recording device handling fills in no inventory. The "desktops=2"
    // in the log line below counts these two entries.
    sessionState().availableDesktops.set(
        {protocol::RemoteDesktop{5, 1, "Desktop 1", true}, protocol::RemoteDesktop{5, 2, "Desktop 2", false}});
    if (c.session) beginSession();
    spaces->changeActiveSpace();
    // The change is handled by the listener's task, so nothing has happened yet when
    // changeActiveSpace returns; the drain runs it to its next wait.
    clock.drain();
    EXPECT_EQ(devices->calls(), c.calls);
    EXPECT_EQ(logs.contains("HostInventory", "Mission Control changed: desktops=2"), c.logged);
    EXPECT_TRUE(spaces->isListening()) << "the listener waits for the next change";
}

// The first case has a session but no display, which shows that the missing display alone stops
// everything, log line included. The other two differ only in the session, and with it in whether
// the display state is published after the refresh.
INSTANTIATE_TEST_SUITE_P(
    Session, DesktopChange,
    ::testing::Values(DesktopChangeCase{"WithoutDisplaysNothingHappens", false, true, {}, false},
                      DesktopChangeCase{
                          "WithDisplaysTheDesktopsAreRefreshed", true, false, {"refreshDesktopInventory(retry)"}, true},
                      DesktopChangeCase{"DuringASessionTheControllerIsTold",
                                        true,
                                        true,
                                        {"refreshDesktopInventory(retry)", "publishDisplayState"},
                                        true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostSessionHandlingTest, DesktopChangesAreHandledOneAfterTheOtherAndAFailedSendEndsNothing) {
    listDisplay();
    beginSession();
    // Every publication now throws. The listener has to catch that for each change, or the first
    // failure would end it and the second refresh would never come.
    devices->record().displayStateFailure = std::make_exception_ptr(std::runtime_error("no room"));
    // Both changes arrive before the listener runs. The calls must still come as two full pairs,
    // refresh then publish, with neither change lost nor mixed into the other.
    spaces->changeActiveSpace();
    spaces->changeActiveSpace();
    clock.drain();
    EXPECT_THAT(devices->calls(), ElementsAre("refreshDesktopInventory(retry)", "publishDisplayState",
                                              "refreshDesktopInventory(retry)", "publishDisplayState"));
    // Closing the source of notifications is the ordinary way out: the listener's wait finishes
    // with no further change and the task ends without being cancelled.
    spaces->end();
    clock.drain();
    EXPECT_TRUE(session->state().activeSpaceTask->hasEnded()) << "the listener ends with its notifications";
}

// The host reads the session in progress and whether its controller confirmed the screen: a
// publication's receipt gate counts only once a receipt came through it.
TEST_F(HostSessionHandlingTest, TheHostReadsTheSessionAndItsFirstReceipt) {
    EXPECT_FALSE(session->activeSessionId() || session->controllerReceivesScreen() || session->hasDisplayInventory());
    startPolling();
    const auto id = connect().sessionId;
    EXPECT_EQ(session->activeSessionId(), id);
    ASSERT_EQ(session->connectedDevices().size(), 1u);
    EXPECT_EQ(session->connectedDevices().front().clientDeviceId, kClientID);
    EXPECT_TRUE(session->hasDisplayInventory());
    // The gate exists as soon as the screen is published, before the controller has answered.
    // Testing for the gate alone would therefore report a received screen too early; the receipt
    // is what counts.
    ASSERT_TRUE(sessionState().screenReceiptGate);
    EXPECT_FALSE(session->controllerReceivesScreen()) << "a gate without a receipt";
    receipt(id, 1);
    EXPECT_TRUE(session->controllerReceivesScreen());
    async::runTask(session->endActiveSession({}, false));
    // Ending the session takes the confirmation with it, so a later session cannot start out as
    // already received.
    EXPECT_FALSE(session->activeSessionId() || session->controllerReceivesScreen());
    EXPECT_TRUE(session->connectedDevices().empty());
}

TEST_F(HostSessionHandlingTest, TheModelsEndStopsTheListenerAndThePoll) {
    startPolling();
    // Both handles are copied before the model goes, because its session state can no longer be
    // asked for them afterwards.
    const auto listener = sessionState().activeSpaceTask;
    const auto poll = sessionState().sessionPollTask;
    model.reset();
    // The drain gives both tasks the chance to run to their end. One that kept waiting would
    // outlive the model whose state it uses.
    clock.drain();
    EXPECT_TRUE(listener->hasEnded());
    EXPECT_TRUE(poll->hasEnded());
}

}  // namespace
}  // namespace tolvan::hostsession::testing
