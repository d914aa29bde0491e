// The host's devices as a session uses them: the desktop inventory, the display state and its
// switch on both roads, the controller's system actions and profile.
#include "SessionFixture.h"

#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "hostsession/HostDeviceHandling.h"
#include "log/testing/CapturingLogSink.h"
#include "workspace/testing/RecordingWorkspace.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;
using protocol::RemoteDesktop;
using protocol::RemoteSystemAction;

// Every reading gives these two desktops unless a test scripts another result, and the tests
// compare state and published messages with them whole, so order and flags count too.
const std::vector<RemoteDesktop> kDesktops{{1, 1, "Desktop 1", true}, {1, 2, "Desktop 2", false}};

class HostDeviceHandlingTest : public SessionFixture {
protected:
    // Order matters: the factory is in place before the base set-up, during which it runs. Tests
    // call through handling right after SetUp, with no step of their own in between.
    void SetUp() override {
        makeDevices = [this](const SessionParts &parts) {
            auto made = std::make_unique<HostDeviceHandling>(parts, workspace);
            // Only a borrowed pointer is kept; ownership leaves with the returned unique_ptr. It
            // lets tests call the handler directly where no message from a controller would reach
            // it.
            handling = made.get();
            return made;
        };
        SessionFixture::SetUp();
        // A second display, id 2, beside the fixture's DP-1 with id 1, so that there is something
        // to switch to. Its height of 1024 returns in the pointer test below.
        displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
        spaces->reading = kDesktops;
    }

    // Lists the displays, as the session's start does.
    void listDisplays() { async::runTask(session->refreshDisplayInventory({})); }
    // Brings a session over the room to its settled state: polling, connected, and the screen
    // confirmed by a receipt. Tests that count calls clear the timeline or take a baseline
    // afterwards, because connecting leaves traces of its own.
    Uuid roomSession() {
        startPolling();
        const auto session = connect().sessionId;
        receipt(session, 1);
        return session;
    }
    // Gathers the payloads of the display states sent, oldest first, so back() is what the
    // controller was told last. The tunnel tests look at direct.sentMessages instead.
    std::vector<protocol::DisplayCatalog> displayStates() {
        std::vector<protocol::DisplayCatalog> found;
        for (const auto &e : sent<protocol::DisplayCatalog>("display.state")) found.push_back(e.payload);
        return found;
    }

    // Handed to the handler when it is made, yet tests change available and read overviews later,
    // so both sides must work on this one object.
    workspace::RecordingWorkspace workspace;
    HostDeviceHandling *handling = nullptr;
};

// --- the desktop inventory and its retry ---

struct RetryCase {
    const char *name;
    int unreadable;  // readings that fail before one works (all fail above 5 retries)
    int readings;    // readings in all, the first one's included
    bool available;
};
class DesktopRetry : public HostDeviceHandlingTest, public ::testing::WithParamInterface<RetryCase> {};

// The first reading happens inside the refresh call and the retries follow on the test clock. With
// three unreadable readings, those at 0, 0.5 and 1 s fail and the one at 1.5 s works, which makes
// four in all.
TEST_P(DesktopRetry, RetriesFiveTimesHalfASecondApartAndStopsAtTheFirstReading) {
    const auto &c = GetParam();
    // Displays come first because a retry is only started once some are listed. The listing also
    // reads the desktops itself, hence the baseline on the next line and the failures being
    // scripted only after it, where the listing cannot use them up.
    listDisplays();
    const int before = spaces->readings;
    for (int i = 0; i < c.unreadable; ++i) spaces->scripted.push_back(std::nullopt);
    handling->refreshDesktopInventory(true);
    // The listing had just read the desktops successfully, so this shows that a failed reading
    // withdraws the earlier inventory instead of leaving old desktops on offer.
    EXPECT_FALSE(sessionState().desktopInventoryAvailable.value());
    EXPECT_TRUE(sessionState().availableDesktops.value().empty());
    ASSERT_TRUE(sessionState().desktopInventoryRetryTask);

    // One millisecond short of the half second and then exactly on it: the two steps pin the delay
    // from both sides.
    clock.advance(499ms);
    EXPECT_EQ(spaces->readings - before, 1);
    clock.advance(1ms);
    EXPECT_EQ(spaces->readings - before, 2);
    // Five retries take 2.5 s, so ten seconds leave ample room for a sixth. The exact count after
    // it proves that the ladder stops, whether by success or by running out.
    clock.advance(10s);
    EXPECT_EQ(spaces->readings - before, c.readings);
    EXPECT_EQ(sessionState().desktopInventoryAvailable.value(), c.available);
    EXPECT_EQ(sessionState().availableDesktops.value(), c.available ? kDesktops : std::vector<RemoteDesktop>{});
    // The task is cleared in both outcomes. A leftover one would look like a retry still under way
    // and hold back the next.
    EXPECT_FALSE(sessionState().desktopInventoryRetryTask);
}
// Readings are the failures plus one, capped at six (the first and five retries): 3 gives 4, 5
// gives 6 on the very last try, and 9 is cut off at 6 with nothing available.
INSTANTIATE_TEST_SUITE_P(Ladder, DesktopRetry,
                         ::testing::Values(RetryCase{"ReadableAtTheThirdRetry", 3, 4, true},
                                           RetryCase{"ReadableAtTheFifthRetry", 5, 6, true},
                                           RetryCase{"NeverReadable", 9, 6, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(HostDeviceHandlingTest, ARetryRunsOnceOnlyWithDisplaysAndEndsWhenAnotherCallerReads) {
    spaces->reading = std::nullopt;
    handling->refreshDesktopInventory(true);  // no display listed yet
    EXPECT_FALSE(sessionState().desktopInventoryRetryTask);

    listDisplays();
    // The listing has started this retry on its own, since its desktop reading failed. The handle
    // is kept to tell later whether the same task is still in place and whether it was cancelled.
    const auto retry = sessionState().desktopInventoryRetryTask;
    ASSERT_TRUE(retry);
    handling->refreshDesktopInventory(true);
    EXPECT_EQ(sessionState().desktopInventoryRetryTask, retry);  // no second retry
    // Passes the retry due at 500 ms and stops before the one due at 1 s, so a retry is still
    // pending when the other caller reads.
    clock.advance(600ms);
    const int readings = spaces->readings;

    spaces->reading = kDesktops;
    // Called without asking for a retry, and it succeeds: a good reading from anywhere makes the
    // pending retry pointless, so it is cancelled and its handle cleared.
    handling->refreshDesktopInventory(false);
    EXPECT_TRUE(sessionState().desktopInventoryAvailable.value());
    EXPECT_FALSE(sessionState().desktopInventoryRetryTask);
    EXPECT_TRUE(retry->isCancelled());
    clock.advance(5s);
    // The one extra reading is the caller's own. Had the retry lived on, the five seconds would
    // have added more.
    EXPECT_EQ(spaces->readings, readings + 1);
}

TEST_F(HostDeviceHandlingTest, DisplayRecordsTakeTheScreensNameOrTheirNumber) {
    const auto named = handling->remoteDisplay({5, QStringLiteral("DP-2"), QRect(0, 0, 2560, 1440), 2, true, {}});
    EXPECT_EQ(named, (protocol::RemoteDisplay{5, "DP-2", 2560, 1440, 2, true}));
    // A screen without a name still needs one the controller can show, so it is built from the id:
    // 7 becomes "Display 7".
    const auto unnamed = handling->remoteDisplay({7, QString(), QRect(0, 0, 800, 600), 2, false, {}});
    EXPECT_EQ(unnamed, (protocol::RemoteDisplay{7, "Display 7", 800, 600, 1, false}));
}

// --- the display state and the switch ---

TEST_F(HostDeviceHandlingTest, TheDisplayStateGoesOutOnlyWithASessionAndASharedDisplay) {
    listDisplays();
    // Displays are listed but no session is active, so there is nobody to tell and the call must
    // end quietly without sending.
    async::runTask(handling->publishDisplayState({}));
    EXPECT_TRUE(displayStates().empty());

    roomSession();
    const auto states = displayStates();
    ASSERT_FALSE(states.empty());
    // Connecting shares display 1 without any selection by the controller, and the state names it
    // along with both displays and the desktops.
    EXPECT_EQ(states.back().activeDisplayID, 1u);
    EXPECT_EQ(states.back().desktops, kDesktops);
    ASSERT_EQ(states.back().displays.size(), 2u);
    EXPECT_EQ(states.back().displays[0].name, "DP-1");
}

TEST_F(HostDeviceHandlingTest, SwitchingInTheRoomPublishesTheNewDisplayAndTellsTheController) {
    const auto session = roomSession();
    // Drops the capture start that belongs to connecting, so that the exact match below sees only
    // what the selection caused.
    timeline.clear();
    send("display.select", protocol::DisplaySelection{2}, session);
    EXPECT_THAT(callsOf("capture start"), ElementsAre("capture start 2"));
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    EXPECT_EQ(state().statusMessage.value(), "Sharing HDMI-1 with Tolvan Remote.");
    EXPECT_EQ(displayStates().back().activeDisplayID, 2u);

    // The display already shared: read and told again, not restarted.
    timeline.clear();
    const auto told = displayStates().size();
    const int readings = spaces->readings;
    // A marker text: if it is still there after a message, the handler did not write a status; if
    // it is gone, it did. It is used the same way for the unknown display below.
    state().statusMessage.set(QStringLiteral("else"));
    // Selecting the shared display again costs one desktop reading and one more display state,
    // while the capture is left alone. Restarting it would interrupt the picture for nothing.
    send("display.select", protocol::DisplaySelection{2}, session);
    EXPECT_TRUE(callsOf("capture").empty());
    EXPECT_EQ(spaces->readings, readings + 1);
    EXPECT_EQ(displayStates().size(), told + 1);
    EXPECT_EQ(state().statusMessage.value(), "Sharing HDMI-1 with Tolvan Remote.");

    // A display that cannot be captured: nothing at all.
    state().statusMessage.set(QStringLiteral("else"));
    // No display has id 99. The request is dropped before anything changes: no further state goes
    // out, the marker stays, and display 2 remains active.
    send("display.select", protocol::DisplaySelection{99}, session);
    EXPECT_EQ(displayStates().size(), told + 1);
    EXPECT_EQ(state().statusMessage.value(), "else");
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
}

TEST_F(HostDeviceHandlingTest, SwitchingOverTheTunnelRestartsTheDirectShareAndKeepsTheGate) {
    startPolling();
    auto &direct = openTunnel();
    const auto session = connectOverTunnel().sessionId;
    // Confirms the direct track, so the gate holds a receipt time. Without it the later comparison
    // of receivedAt would have no value to show as kept.
    sendOverTunnel("screen.received", protocol::ScreenReceipt{"direct-screen", 1}, session);
    ASSERT_TRUE(sessionState().screenReceiptGate);
    const auto gateTrack = sessionState().screenReceiptGate->trackSID();
    const auto gateReceipt = sessionState().screenReceiptGate->receivedAt();
    timeline.clear();

    sendOverTunnel("display.select", protocol::DisplaySelection{2}, session);
    EXPECT_THAT(direct.calls, ::testing::Contains("startDirectScreenShare:2"));
    EXPECT_TRUE(callsOf("capture").empty());
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    ASSERT_TRUE(sessionState().screenReceiptGate);
    // Over the tunnel the same gate with its receipt outlives the switch, so the controller need
    // not confirm again. In the room a new track brings a gate without a receipt, as the monitor
    // test below checks.
    EXPECT_EQ(sessionState().screenReceiptGate->trackSID(), gateTrack);
    EXPECT_EQ(sessionState().screenReceiptGate->receivedAt(), gateReceipt);
    EXPECT_EQ(direct.sentMessages.back().first, "display.state");
    EXPECT_EQ(state().statusMessage.value(), "Sharing HDMI-1 with Tolvan Remote.");

    // A failed start keeps the display shared before.
    direct.screenShareFailure = std::make_exception_ptr(std::runtime_error("no offer answered"));
    sendOverTunnel("display.select", protocol::DisplaySelection{1}, session);
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    EXPECT_EQ(state().statusMessage.value(), "Could not switch displays. Please try again.");
}

// --- the screen's monitors change ---

// The host's monitors change during a session (xrandr --setmonitor / --delmonitor): the desktop
// listener lists them again; a shared display that is gone gives way to the main one at once,
// and the controller is told the displays either way.
TEST_F(HostDeviceHandlingTest, AMonitorChangeInTheRoomKeepsThePictureGoingAndTellsTheController) {
    roomSession();
    ASSERT_EQ(sessionState().activeDisplayID.value(), 1u);
    timeline.clear();

    // The other monitor goes: the shared one stays as it is.
    displays.pop_back();
    // The notification only wakes the listener, which runs as a task; the drain lets it finish
    // before anything is checked. Display 2 is gone by then, but the shared display 1 is not, so
    // the capture is not touched.
    spaces->changeActiveSpace();
    clock.drain();
    EXPECT_TRUE(callsOf("capture").empty());
    ASSERT_FALSE(displayStates().empty());
    EXPECT_EQ(displayStates().back().displays.size(), 1u);
    EXPECT_EQ(displayStates().back().activeDisplayID, 1u);

    // The shared monitor goes and another comes: that one is shared in its place.
    displays = {{3, QStringLiteral("DP-2"), QRect(0, 0, 1280, 1024), 1, true, {}}};
    spaces->changeActiveSpace();
    clock.drain();
    // Display 1 is no longer listed, so the capture moves to 3 without a request from the
    // controller, and with a single start.
    EXPECT_THAT(callsOf("capture start"), ElementsAre("capture start 3"));
    EXPECT_EQ(sessionState().activeDisplayID.value(), 3u);
    ASSERT_EQ(displayStates().back().displays.size(), 1u);
    EXPECT_EQ(displayStates().back().displays[0].name, "DP-2");
    EXPECT_EQ(displayStates().back().activeDisplayID, 3u);
    ASSERT_TRUE(sessionState().screenReceiptGate);
    EXPECT_EQ(sessionState().screenReceiptGate->receivedAt(), std::nullopt) << "the new track is confirmed anew";

    // A desktop change with the same monitors publishes nothing again.
    timeline.clear();
    spaces->changeActiveSpace();
    clock.drain();
    EXPECT_TRUE(callsOf("capture").empty());
}

TEST_F(HostDeviceHandlingTest, AMonitorChangeOverTheTunnelRestartsTheDirectShareOnTheDisplayLeft) {
    startPolling();
    auto &direct = openTunnel();
    const auto session = connectOverTunnel().sessionId;
    sendOverTunnel("screen.received", protocol::ScreenReceipt{"direct-screen", 1}, session);
    direct.calls.clear();

    // Leaves only display 2, which the share must move to. It stays on the tunnel: the direct
    // share restarts and no room capture begins.
    displays.erase(displays.begin());  // the shared main display goes
    spaces->changeActiveSpace();
    clock.drain();
    EXPECT_THAT(direct.calls, ::testing::Contains("startDirectScreenShare:2"));
    EXPECT_TRUE(callsOf("capture").empty());
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    ASSERT_FALSE(direct.sentMessages.empty());
    EXPECT_EQ(direct.sentMessages.back().first, "display.state");
}

// --- system actions ---

TEST_F(HostDeviceHandlingTest, EndSessionEndsItAndTellsTheControllerWhileSignedOutChangesNothing) {
    const auto session = roomSession();
    const auto status = state().statusMessage.value();
    // This action has no effect when it comes from a controller: the session goes on, the status
    // stays and nothing is sent back.
    send("system.action", RemoteSystemAction::hostSignedOut, session);
    EXPECT_EQ(sessionState().activeSessionId, session);
    EXPECT_EQ(state().statusMessage.value(), status);
    EXPECT_TRUE(sent<RemoteSystemAction>("system.action").empty());

    send("system.action", RemoteSystemAction::endSession, session);
    // The host's session is over at once, and the controller still gets exactly one endSession in
    // reply, so both sides agree that it ended.
    EXPECT_FALSE(sessionState().activeSessionId);
    const auto told = sent<RemoteSystemAction>("system.action");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].payload, RemoteSystemAction::endSession);
    EXPECT_GE(injector->releases, 1);
}

TEST_F(HostDeviceHandlingTest, TheOverviewOpensWithThePointerAtTheTopMiddleOfTheSharedDisplay) {
    const auto session = roomSession();
    // Moves to the second display first, so the checks can tell the active display from merely the
    // first one listed.
    send("display.select", protocol::DisplaySelection{2}, session);
    const int releases = injector->releases;
    send("system.action", RemoteSystemAction::missionControl, session);
    EXPECT_EQ(injector->releases, releases + 1);
    ASSERT_EQ(injector->injected.size(), 1u);
    const auto *move = injector->injected[0].event.getIf<protocol::RemoteInputEvent::PointerMove>();
    ASSERT_TRUE(move);
    EXPECT_FLOAT_EQ(move->normalizedX, 0.5f);
    // One pixel below the top edge of HDMI-1, which is 1024 high, as a fraction of its height. The
    // x of 0.5 is the middle of its width.
    EXPECT_FLOAT_EQ(move->normalizedY, 1.0f / 1024);
    EXPECT_EQ(move->displayID, 2u);
    EXPECT_EQ(injector->injected[0].activeDisplayID, 2u);
    EXPECT_EQ(workspace.overviews, 1);
}

TEST_F(HostDeviceHandlingTest, WithoutAnOverviewNothingHappensButALine) {
    const auto session = roomSession();
    workspace.available = false;
    log::CapturingLogSink logs;
    const int releases = injector->releases;
    send("system.action", RemoteSystemAction::missionControl, session);
    // Whether an overview is on offer is settled before input is touched: held keys and buttons
    // stay held and the pointer does not move when nothing can open.
    EXPECT_EQ(injector->releases, releases);
    EXPECT_TRUE(injector->injected.empty());
    EXPECT_EQ(workspace.overviews, 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("HostInventory"),
                              QStringLiteral("The window manager offers no overview to open")));
}

TEST_F(HostDeviceHandlingTest, TheOverviewNeedsEventPostingAndASharedDisplay) {
    const auto session = roomSession();
    // Each entry takes away one condition. The last leaves an active id in place but empties the
    // list it should be found in, so an id alone is not enough.
    const std::vector<std::function<void()>> withouts{
        [&] { state().eventPostingPermission.set(protocol::PermissionState::denied); },
        [&] { sessionState().activeDisplayID.set(std::nullopt); },
        [&] { sessionState().displayIDs.clear(); },
    };
    for (const auto &without : withouts) {
        // All three conditions are restored before one is removed, so each round fails for its own
        // reason and not for the one before.
        state().eventPostingPermission.set(protocol::PermissionState::granted);
        sessionState().activeDisplayID.set(1);
        sessionState().displayIDs = {1, 2};
        without();
        const int releases = injector->releases;
        send("system.action", RemoteSystemAction::missionControl, session);
        EXPECT_EQ(injector->releases, releases);
    }
    // Checked after the loop because both records add up over the rounds: a single injected event
    // or opened overview in any of them would show here.
    EXPECT_TRUE(injector->injected.empty());
    EXPECT_EQ(workspace.overviews, 0);
}

TEST_F(HostDeviceHandlingTest, RefreshInTheRoomPublishesTheScreenAgainOrSaysItCouldNot) {
    const auto session = roomSession();
    timeline.clear();
    // Unlike selecting the display already shared, a refresh does start the capture again on the
    // same display, since renewing the stream is what was asked for.
    send("system.action", RemoteSystemAction::refreshConnection, session);
    EXPECT_THAT(callsOf("capture start"), ElementsAre("capture start 1"));
    EXPECT_EQ(state().statusMessage.value(), "Screen connection refreshed.");

    // With no display left there is nothing to capture. The failure ends in a status text and does
    // not escape from the message's handling.
    displays.clear();
    send("system.action", RemoteSystemAction::refreshConnection, session);
    EXPECT_EQ(state().statusMessage.value(), "Could not refresh the screen connection.");
}

TEST_F(HostDeviceHandlingTest, RefreshOverTheTunnelRestartsTheDirectShare) {
    startPolling();
    auto &direct = openTunnel();
    const auto session = connectOverTunnel().sessionId;
    // Needed for the check below, which only looks for a start of display 1 somewhere in the list:
    // one left over from connecting would satisfy it.
    direct.calls.clear();
    sendOverTunnel("system.action", RemoteSystemAction::refreshConnection, session);
    EXPECT_THAT(direct.calls, ::testing::Contains("startDirectScreenShare:1"));
    EXPECT_TRUE(callsOf("room publish").empty());
    EXPECT_EQ(state().statusMessage.value(), "Screen connection refreshed.");

    // The session still counts as a tunnel session, but its connection is no longer open, so the
    // share cannot restart and the status says so.
    direct.open = false;
    sendOverTunnel("system.action", RemoteSystemAction::refreshConnection, session);
    EXPECT_EQ(state().statusMessage.value(), "Could not refresh the screen connection.");
}

// --- the controller's profile ---

struct ProfileCase {
    const char *name;
    std::string displayName;
    QString shown;
};
class ControllerProfile : public HostDeviceHandlingTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ControllerProfile, RenamesTheControllerUnlessBlankAndTakesItsFamily) {
    const auto &c = GetParam();
    const auto session = roomSession();
    // A copy, not a reference, because the profile replaces the entry in the list and the old ids
    // are needed for comparison.
    const auto before = sessionState().connectedDevices.value().front();
    send("controller.profile", protocol::ControllerDeviceProfile{protocol::ControllerDeviceFamily::iPhone, c.displayName},
         session);
    const auto &devices = sessionState().connectedDevices.value();
    ASSERT_EQ(devices.size(), 1u);
    // A profile changes only how the controller is shown. Its ids must survive, as they tie the
    // entry to its session and client device.
    EXPECT_EQ(devices[0].id, before.id);
    EXPECT_EQ(devices[0].clientDeviceId, before.clientDeviceId);
    EXPECT_EQ(devices[0].displayName, c.shown);
    EXPECT_EQ(devices[0].family, protocol::ControllerDeviceFamily::iPhone);
    // The session log gets one update under the session's id, equal to the entry in the state, so
    // the two cannot drift apart.
    ASSERT_EQ(sessionLog->deviceUpdates.size(), 1u);
    EXPECT_EQ(sessionLog->deviceUpdates[0].first, session);
    EXPECT_EQ(sessionLog->deviceUpdates[0].second, devices[0]);
}
// Whitespace goes from both ends, line breaks included. A name with nothing left after that is
// ignored and the one from the connection stays, but the family is taken in both cases.
INSTANTIATE_TEST_SUITE_P(Names, ControllerProfile,
                         ::testing::Values(ProfileCase{"Trimmed", "  Ana's iPhone \n", QStringLiteral("Ana's iPhone")},
                                           ProfileCase{"Blank", "   \t", QStringLiteral("Travel iPad")}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(HostDeviceHandlingTest, AProfileWithoutAConnectedControllerChangesNothing) {
    // Called directly with a random session id, since without a session there is no controller to
    // send from. No entry may be made up for it, nor any update logged.
    async::runTask(handling->controllerProfile(
        {}, Uuid::random(), protocol::ControllerDeviceProfile{protocol::ControllerDeviceFamily::iPad, "Ana"}));
    EXPECT_TRUE(sessionState().connectedDevices.value().empty());
    EXPECT_TRUE(sessionLog->deviceUpdates.empty());
}

}  // namespace
}  // namespace tolvan::hostsession::testing
