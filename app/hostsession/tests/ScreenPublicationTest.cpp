// The display inventory and the publication of the session's screen.
#include "SessionFixture.h"

#include "hostsession/ScreenPublicationError.h"
#include "room/RoomError.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

class ScreenPublicationTest : public SessionFixture {
protected:
    // Keeps the stored order, so the tests can check the sorting as well as the contents.
    std::vector<std::uint32_t> listed() const {
        std::vector<std::uint32_t> ids;
        for (const auto &d : session->state().availableDisplays.value()) ids.push_back(d.displayID);
        return ids;
    }
};

// The main display leads whatever its name. The others follow with "Display 9" before "Display
// 10", although plain character order would put "Display 10" first.
TEST_F(ScreenPublicationTest, TheInventoryListsTheMainDisplayFirstAndYieldsTheOneToShare) {
    displays = {{7, QStringLiteral("Display 10"), QRect(0, 0, 800, 600), 1, false, {}},
                {8, QStringLiteral("Display 9"), QRect(800, 0, 800, 600), 1, false, {}},
                {9, QStringLiteral("Zeta"), QRect(1600, 0, 800, 600), 1, true, {}}};
    // With no display shared yet, the main one is the one to share.
    EXPECT_EQ(async::runTask(session->refreshDisplayInventory({})), 9u);
    EXPECT_THAT(listed(), ElementsAre(9, 8, 7));
    EXPECT_EQ(sessionState().displayIDs, (std::set<std::uint32_t>{7, 8, 9}));
    EXPECT_THAT(devices->callsOf("refreshDesktopInventory"), ElementsAre("refreshDesktopInventory(retry)"));

    // A shared display that is still listed wins over the main one, so the answer becomes 7
    // instead of 9.
    sessionState().activeDisplayID.set(7);
    EXPECT_EQ(async::runTask(session->refreshDisplayInventory({})), 7u);
    displays.erase(displays.begin());  // the shared display was unplugged
    EXPECT_EQ(async::runTask(session->refreshDisplayInventory({})), 9u);
    // The inventory falls back to 9 in its answer only. The active display moves when a screen is
    // published, as the switch to display 2 below shows.
    EXPECT_EQ(sessionState().activeDisplayID.value(), 7u);  // not changed by the inventory
}

// The first refresh lists display 1. The second one must fail before it touches that list, or the
// host would be left with an empty inventory.
TEST_F(ScreenPublicationTest, WithoutADisplayTheInventoryFailsAndStaysAsItWas) {
    async::runTask(session->refreshDisplayInventory({}));
    displays.clear();
    try {
        async::runTask(session->refreshDisplayInventory({}));
        // FAIL() records the failure and returns without throwing, so the handler below cannot
        // swallow it.
        FAIL() << "no error";
    } catch (const hostsession::ScreenPublicationError &e) {
        EXPECT_STREQ(e.what(), "No display is available for capture");
    }
    EXPECT_THAT(listed(), ElementsAre(1));
}

TEST_F(ScreenPublicationTest, ADisplaySwitchPublishesTheNewTrackBeforeTheOldOneGoes) {
    // Added before the session connects, so the display is known by the time the switch asks for
    // it.
    displays.push_back({2, QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 1024), 1, false, {}});
    startPolling();
    const auto session = connect().sessionId;
    // Frame 3 gives the gate a last frame other than 0, which makes its later reset visible.
    receipt(session, 3);
    const auto oldSid = sessionState().screenPublication->sid;
    timeline.clear();

    async::runTask(this->session->screen().publishScreen({}, 2));
    // The old track goes only once the new one is in the room, so the controller is not left
    // without a screen in between. The old capturer stops after its track is gone, and the display
    // state comes last.
    EXPECT_THAT(timeline, ElementsAre("capture start 2", "room publish screen-2", "room unpublish " + oldSid,
                                      "capture stop", "publishDisplayState"));
    EXPECT_EQ(sessionState().activeDisplayID.value(), 2u);
    ASSERT_EQ(room().publications().size(), 1u);
    EXPECT_EQ(sessionState().screenPublication->sid, room().publications()[0].sid);
    // The controller confirms the new track afresh.
    EXPECT_EQ(sessionState().screenReceiptGate->trackSID(), sessionState().screenPublication->sid);
    EXPECT_EQ(sessionState().screenReceiptGate->lastFrameNumber(), 0u);
    EXPECT_FALSE(sessionState().screenReceiptGate->receivedAt());
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connecting());
}

// Display 42 is not in the inventory. The call returns without an error and before any capturer
// starts, so the timeline stays empty.
TEST_F(ScreenPublicationTest, AnUnlistedDisplayIsLeftAlone) {
    startPolling();
    connect();
    timeline.clear();
    async::runTask(session->screen().publishScreen({}, 42));
    EXPECT_TRUE(timeline.empty());
    EXPECT_EQ(sessionState().activeDisplayID.value(), 1u);
}

TEST_F(ScreenPublicationTest, ASessionThatEndsWhileTheCaptureStartsLeavesNoTrack) {
    startPolling();
    connect();
    // Set after connecting, so the session's own capturer has started normally and only the next
    // one waits.
    holdCapture.emplace();
    auto publishing = session->screen().publishScreen({}, 1);
    clock.drain();
    async::runTask(session->endActiveSession({}, false));
    // The start now succeeds, but for a session that is gone. The publication has to notice this
    // after the wait and give up its capturer instead of publishing.
    holdCapture->complete(true);
    try {
        async::runTask(std::move(publishing));
        FAIL() << "no error";
    } catch (const hostsession::ScreenPublicationError &e) {
        EXPECT_EQ(e.errorCase(), hostsession::ScreenPublicationError::Case::superseded);
    }
    EXPECT_TRUE(room().publications().empty());
    EXPECT_EQ(callsOf("capture stop").size(), 2u);  // the session's capturer and the abandoned one
    EXPECT_FALSE(sessionState().screenPublication);
}

TEST_F(ScreenPublicationTest, AFailedPublicationStopsItsCapturerAndKeepsTheOldTrack) {
    startPolling();
    connect();
    const auto oldSid = sessionState().screenPublication->sid;
    room().failNextPublishTrack(room::RoomError(room::RoomError::Case::timedOut));
    timeline.clear();
    EXPECT_THROW(async::runTask(session->screen().publishScreen({}, 1)), room::RoomError);
    // The one stop belongs to the new capturer. There is no unpublish and no display state,
    // because the old screen stays up.
    EXPECT_THAT(timeline, ElementsAre("capture start 1", "room publish screen-1", "capture stop"));
    EXPECT_EQ(sessionState().screenPublication->sid, oldSid);
}

TEST_F(ScreenPublicationTest, AFailedDisplayStateKeepsTheNewScreen) {
    startPolling();
    connect();
    // Set after connecting, so the first publication goes through and only the second meets the
    // failure. By then the tracks are already exchanged, so the error reaches the caller without
    // undoing the switch.
    devices->record().displayStateFailure = std::make_exception_ptr(room::RoomError(room::RoomError::Case::notConnected));
    EXPECT_THROW(async::runTask(session->screen().publishScreen({}, 1)), room::RoomError);
    EXPECT_EQ(room().publications().size(), 1u);
    EXPECT_EQ(sessionState().screenPublication->sid, room().publications()[0].sid);
}

TEST_F(ScreenPublicationTest, AControllerWithoutDeviceIdLeavesGateAndStateAlone) {
    startPolling();
    connect(std::nullopt);
    // A mark to detect a change: with a gate, publishing would set the state back to connecting.
    state().connectionState.set(HostConnectionState::viewOnly());
    async::runTask(session->screen().publishScreen({}, 1));
    EXPECT_FALSE(sessionState().screenReceiptGate);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::viewOnly());
}

}  // namespace
}  // namespace tolvan::hostsession::testing
