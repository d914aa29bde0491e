#include "async/testing/ManualClock.h"
#include "shell/dashboard/HostDashboard.h"
#include "viewkit/theme/PanelLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvan::dashboard {
namespace {

using namespace std::chrono_literals;

// A dashboard over a host and session state the test writes, with actions that record their calls.
struct DashboardFixture : testing::Test {
    host::HostAppState state;
    hostsession::SessionState session;
    async::ManualClock clock;
    viewkit::theme::PanelLayout layout;
    std::vector<QString> calls;
    std::vector<host::ConnectedHostDevice> stopped;
    std::vector<QString> copies;
    bool clipboardAccepts = true;
    HostDashboard dashboard{
        state, session, clock, layout,
        HostDashboard::Actions{
            .restartHosting = [this] { calls.push_back("restartHosting"); },
            .disconnectSession = [this](const auto &device) { stopped.push_back(device); },
            .setKeepMacAwake = [this](bool on) { calls.push_back(on ? "keepAwake on" : "keepAwake off"); },
            .copySecret =
                [this](const QString &code) {
                    copies.push_back(code);
                    return clipboardAccepts;
                },
        }};
    int changes = 0;
    QMetaObject::Connection counting = QObject::connect(&dashboard, &HostDashboard::changed, [this] { ++changes; });
};

TEST_F(DashboardFixture, ABurstOfAssignmentsIsShownOnceWithTheNewValues) {
    EXPECT_EQ(dashboard.hostStatusLabel(), "Checking");
    state.pairCode.set("K7Q-2MX");
    state.readiness.modify([](auto &r) { r.controlPlaneReachable = true; });
    state.hasServiceError.set(true);
    state.serviceErrorCode.set("TR-HOST-001");
    EXPECT_EQ(changes, 0);
    clock.drain();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(dashboard.hostStatusLabel(), "Offline");
    EXPECT_TRUE(dashboard.bannerShown());
    EXPECT_EQ(dashboard.bannerTitle(), "Connection lost · TR-HOST-001");
    EXPECT_EQ(dashboard.pairCode(), "K7Q-2MX");

    state.hasServiceError.set(false);
    clock.drain();
    EXPECT_EQ(dashboard.hostStatusLabel(), "Online");
    EXPECT_FALSE(dashboard.bannerShown());
}

// The hosting pass assigns its values again every two seconds; the panel stays as it is, so the
// view is told nothing and draws nothing.
TEST_F(DashboardFixture, AssignmentsOfEqualValuesAnnounceNothing) {
    state.pairCode.set("K7Q-2MX");
    state.statusMessage.set("Ready. Open Tolvan Remote on a signed-in device.");
    clock.drain();
    const int before = changes;
    for (int pass = 0; pass < 3; ++pass) {
        state.pairCode.set("K7Q-2MX");
        state.statusMessage.set("Ready. Open Tolvan Remote on a signed-in device.");
        state.hasServiceError.set(false);
        state.serviceErrorCode.set(std::nullopt);
        state.serviceErrorMessage.set(std::nullopt);
        state.keepAwakeStatus.set(state.keepAwakeStatus.value());
        session.connectedDevices.set({});
        clock.drain();
    }
    EXPECT_EQ(changes, before);

    state.pairCode.set("P4Z-9WC");
    clock.drain();
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(dashboard.pairCode(), "P4Z-9WC");
}

TEST_F(DashboardFixture, ActionsReachTheHostOnlyWhereTheSectionOffersThem) {
    dashboard.stopSession();  // no controller: nothing to stop
    dashboard.remove();       // no conflict: the banner offers "Retry"
    EXPECT_TRUE(stopped.empty());
    EXPECT_FALSE(dashboard.showsTransferConfirmation());

    const host::ConnectedHostDevice first{protocol::Uuid::random(), std::nullopt, "Phone",
                                          protocol::ControllerDeviceFamily::iPhone};
    session.connectedDevices.set(
        {first, {protocol::Uuid::random(), std::nullopt, "Mac", protocol::ControllerDeviceFamily::mac}});
    state.hasServiceError.set(true);
    state.ownershipConflict.set(true);
    clock.drain();
    dashboard.stopSession();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped.front(), first);

    dashboard.setTransferring(true);
    EXPECT_FALSE(dashboard.bannerRemoveEnabled());
    dashboard.remove();
    EXPECT_FALSE(dashboard.showsTransferConfirmation());
    dashboard.setTransferring(false);
    dashboard.remove();
    EXPECT_TRUE(dashboard.showsTransferConfirmation());
    dashboard.setTransferError(QString("Could not remove the link."));
    EXPECT_EQ(dashboard.transferError(), "Could not remove the link.");

    dashboard.retry();
    dashboard.enableKeepAwake();
    EXPECT_EQ(calls, (std::vector<QString>{"restartHosting", "keepAwake on"}));
}

// A failed removal's red line is the banner's: it goes when the banner goes, and the banner comes
// back without it.
TEST_F(DashboardFixture, AFailedRemovalsLineGoesWithTheBanner) {
    state.hasServiceError.set(true);
    state.ownershipConflict.set(true);
    clock.drain();
    dashboard.setTransferError(QString("Could not remove the link."));
    EXPECT_TRUE(dashboard.showsTransferError());
    state.hasServiceError.set(false);
    state.ownershipConflict.set(false);
    clock.drain();
    EXPECT_FALSE(dashboard.showsTransferError());
    EXPECT_FALSE(dashboard.showsStatusNotice()) << "nor does it move to a line of its own";
    state.hasServiceError.set(true);
    state.ownershipConflict.set(true);
    clock.drain();
    EXPECT_TRUE(dashboard.bannerShown());
    EXPECT_FALSE(dashboard.showsTransferError());
}

// The banner's one button reads "Retry" and restarts hosting, or during an ownership conflict
// "Remove", disabled while the removal runs, and asks for the confirmation.
TEST_F(DashboardFixture, TheBannerButtonIsRetryOrRemove) {
    state.hasServiceError.set(true);
    clock.drain();
    EXPECT_EQ(dashboard.bannerButtonTitle(), "Retry");
    EXPECT_TRUE(dashboard.bannerButtonEnabled());
    dashboard.pressBannerButton();
    EXPECT_EQ(calls, std::vector<QString>{"restartHosting"});

    state.ownershipConflict.set(true);
    clock.drain();
    EXPECT_EQ(dashboard.bannerButtonTitle(), "Remove");
    dashboard.setTransferring(true);
    EXPECT_FALSE(dashboard.bannerButtonEnabled());
    dashboard.setTransferring(false);
    EXPECT_TRUE(dashboard.bannerButtonEnabled());
    dashboard.pressBannerButton();
    EXPECT_TRUE(dashboard.showsTransferConfirmation());
    EXPECT_EQ(calls, std::vector<QString>{"restartHosting"});
}

TEST_F(DashboardFixture, CopyFeedbackLastsTwoSecondsFromTheFirstCopy) {
    dashboard.copyPairCode();  // no pair code: no copy button
    EXPECT_TRUE(copies.empty());
    state.pairCode.set("K7Q-2MX");
    clock.drain();

    dashboard.copyPairCode();
    EXPECT_TRUE(dashboard.copiedPairCode());
    EXPECT_EQ(dashboard.copyHelp(), "Copied");
    clock.advance(1500ms);
    dashboard.copyPairCode();  // does not restart the feedback
    EXPECT_EQ(copies, (std::vector<QString>{"K7Q-2MX", "K7Q-2MX"}));
    clock.advance(500ms);
    EXPECT_FALSE(dashboard.copiedPairCode());
    EXPECT_EQ(dashboard.copyHelp(), "Copy Pair Code");
    EXPECT_EQ(clock.pendingTimers(), 0u);

    clipboardAccepts = false;
    dashboard.copyPairCode();
    EXPECT_FALSE(dashboard.copiedPairCode());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(DashboardFixture, CollapsingTheCardEndsTheCopyFeedbackAtOnce) {
    state.pairCode.set("K7Q-2MX");
    clock.drain();
    dashboard.copyPairCode();
    ASSERT_TRUE(dashboard.copiedPairCode());
    dashboard.toggleMacStatus();
    EXPECT_FALSE(dashboard.macStatusExpanded());
    EXPECT_FALSE(dashboard.copiedPairCode());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    dashboard.copyPairCode();  // the copy button is gone with the rows
    EXPECT_EQ(copies.size(), 1u);
    dashboard.toggleMacStatus();
    EXPECT_TRUE(dashboard.macStatusExpanded());
}

TEST_F(DashboardFixture, MeasuredContentSetsThePanelHeight) {
    dashboard.measured(512.01, 1080);
    EXPECT_EQ(layout.height(), 513.0);
    dashboard.measured(900, 700.5);
    EXPECT_EQ(layout.height(), 700.0);
    dashboard.measured(0, 1080);  // no measurement yet: the height stays
    EXPECT_EQ(layout.height(), 700.0);
}

}  // namespace
}  // namespace tolvan::dashboard
