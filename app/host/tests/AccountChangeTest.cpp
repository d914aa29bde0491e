// Starting hosting for an account, and the local state refresh.
#include "HostFixture.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using protocol::HostConnectionState;
using protocol::PermissionState;

// Starts hosting, repeats or overlaps the call for the same or another user, and checks what is
// left in the shared host state. A call first stops the direct tunnel, then syncs the profile with
// the account service, then starts a pipeline run, so most tests count requests and runs. Overlaps
// are made by delaying the sync replies and moving the clock by hand once the requests have
// arrived. The parameterised suites further down call the local state refresh and compare the
// readiness it writes with the permissions, enrolment and connection it was given.
class AccountChangeTest : public HostFixture {
protected:
    // Fills the pairing, error and owner state as a hosting run leaves it.
    void dirtyRunState() {
        // The values need only differ from the empty state. Otherwise a later check could not tell
        // a field that was cleared from one that was never filled.
        state().pairedMacs.set({protocol::PairedMac{protocol::Uuid::random(), kHostB, "Other Mac", {}, true, "accepted"}});
        state().pairingError.set("Pairing failed.");
        state().pairCode.set("ABCD-1234");
        // The code on show and the code last registered are separate fields. A reset has to clear
        // both, so both are filled here.
        state().registeredPairCode = "ABCD-1234";
        state().hasServiceError.set(true);
        state().serviceErrorCode.set("TR-HOST-003");
        state().serviceErrorMessage.set("The control plane did not answer.");
        state().ownershipConflict.set(true);
        state().previousOwnerEmail.set("old@example.com");
        state().lastPublishedHistoryKey = "key";
        state().didCheckLegacyPrimary = true;
        state().statusMessage.set("Ready. Open Tolvan Remote on a signed-in device.");
    }
    // Counts from the start of the test, so the sync of the first startHosting is already in it: 1
    // means that no later call has synced.
    int syncRequests() const { return int(requestsTo(accountService, "/tolvanRemoteAccess/v1/me/profile/sync").size()); }
};

// The bearer token checked here is tied to the user, so a sync sent with another account's token
// would fail the test. The pipeline is given the same user ID that ends up in authenticatedUserID.
TEST_F(AccountChangeTest, StartsARunThatSyncsTheProfileAndRunsThePipeline) {
    startHosting("user-a");
    ASSERT_EQ(syncRequests(), 1);
    const auto sync = accountService.requests().back();
    EXPECT_EQ(sync.method, "POST");
    EXPECT_EQ(sync.header("Authorization"), "Bearer token-of-user-a");
    ASSERT_EQ(pipeline->runs().size(), 1u);
    EXPECT_EQ(pipeline->runs()[0].userID, "user-a");
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_EQ(state().authenticatedUserID, "user-a");
    EXPECT_EQ(permissions->snapshots, 1) << "the local state was refreshed";
}

// A repeated call for the user whose run is still going must return before its first side effect:
// no second sync, no new run, and no write to the state that would wake an observer.
TEST_F(AccountChangeTest, TheSameUserWhileItsRunGoesOnChangesNothing) {
    startHosting("user-a");
    enrol(kInstallationA);
    dirtyRunState();
    int announcements = 0;
    // Attached after dirtyRunState, whose own writes would otherwise be counted. This observer is
    // not called on attaching, unlike the one on readiness in the last test, so the expected count
    // is 0 and not 1.
    const auto observed = state().changed.observe([&] { ++announcements; });
    async::runTask(host().startHosting({}, "user-a"));
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(syncRequests(), 1);
    EXPECT_EQ(pipeline->runs().size(), 1u);
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_EQ(state().pairingError.value(), "Pairing failed.");
    EXPECT_EQ(state().statusMessage.value(), "Ready. Open Tolvan Remote on a signed-in device.");
}

// A change of user has to drop whatever belongs to the old one: the run, the poll, the paired
// Macs, the codes, the errors and the enrolment. Compare the restart test below, where the same
// user keeps part of it.
TEST_F(AccountChangeTest, AnotherUserEndsTheRunAndForgetsItsStateAndItsEnrolment) {
    startHosting("user-a");
    enrol(kInstallationA);
    dirtyRunState();
    session->startPolling({"user-a", kInstallationA, host().localControlPlane()});
    // The task is taken out before the change, so its cancellation can still be checked after the
    // session has stopped polling and whatever its record then holds.
    const auto poll = session->record().pollTask;
    // The time itself does not matter. It is filled so that the check below can see the account
    // change empty it.
    state().nextLegacyHistoryRetryAt = clock.monotonicTime();

    startHosting("user-b");
    ASSERT_EQ(pipeline->runs().size(), 2u);
    EXPECT_TRUE(pipeline->runs()[0].ended);
    EXPECT_EQ(pipeline->runs()[1].userID, "user-b");
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_TRUE(poll->isCancelled());
    EXPECT_FALSE(session->isPolling() || state().nextLegacyHistoryRetryAt);
    EXPECT_TRUE(state().pairedMacs.value().empty());
    // One check for the optional fields together: it fails as soon as one of them is still filled,
    // but does not tell which.
    EXPECT_FALSE(state().pairingError.value() || state().pairCode.value() || state().registeredPairCode ||
                 state().serviceErrorCode.value() || state().serviceErrorMessage.value() ||
                 state().previousOwnerEmail.value() || state().localHostDeviceID.value() ||
                 state().lastPublishedHistoryKey);
    EXPECT_FALSE(state().hasServiceError.value() || state().ownershipConflict.value() || state().didCheckLegacyPrimary);
    EXPECT_FALSE(state().installation.value()) << "user B must not host on user A's enrolment";
    EXPECT_EQ(state().statusMessage.value(), "Ready. Open Tolvan Remote on a signed-in device.")
        << "the status stays until the new run writes one";
}

// For the same user the paired Macs, the pairing error and the installation survive, while the
// codes, the service error, the ownership conflict and the local host device ID are cleared. The
// two groups are treated differently, so a new state field has to be put in one of them on
// purpose.
TEST_F(AccountChangeTest, TheSameUserAfterARestartKeepsItsPairingStateAndEnrolment) {
    startHosting("user-a");
    enrol(kInstallationA);
    dirtyRunState();
    // A restart cancels and drops the service task before it starts hosting again.
    state().serviceTask->cancel();
    // With no service task left, the next call is not taken for a repeat of a running one and
    // starts a second run, although the user is unchanged.
    state().serviceTask.reset();
    startHosting("user-a");
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_EQ(pipeline->runs().size(), 2u);
    EXPECT_EQ(state().pairedMacs.value().size(), 1u);
    EXPECT_EQ(state().pairingError.value(), "Pairing failed.");
    EXPECT_EQ(state().installation.value(), kInstallationA);
    EXPECT_FALSE(state().localHostDeviceID.value()) << "enrolment writes it again from memory";
    EXPECT_FALSE(state().pairCode.value() || state().registeredPairCode || state().serviceErrorCode.value());
    EXPECT_FALSE(state().hasServiceError.value() || state().ownershipConflict.value());
}

// Both calls get as far as their sync, because no service task exists yet while the first one
// waits. The check for a running pipeline therefore has to hold after the sync too, or the second
// call would start another run.
TEST_F(AccountChangeTest, OverlappingCallsForOneUserRunOnePipeline) {
    host();
    // Both profile syncs answer a second later, so the second call starts while the first waits.
    accountService.enqueue(ScriptedResponse::json(200, "{}").after(1s));
    accountService.enqueue(ScriptedResponse::json(200, "{}").after(1s));
    auto first = host().startHosting({}, "user-a");
    // Waiting for the request to arrive makes sure that the first call is suspended in its sync
    // before the second one starts. Without it the calls might not overlap.
    async::runUntil([&] { return accountService.requests().size() == 1; });
    auto second = host().startHosting({}, "user-a");
    async::runUntil([&] { return accountService.requests().size() == 2; });
    // The clock has not moved since either request was sent, so this one step makes both replies
    // due.
    clock.advance(1s);
    async::runTask(std::move(first));
    async::runTask(std::move(second));
    EXPECT_EQ(pipeline->runs().size(), 1u);
    EXPECT_EQ(pipeline->running(), 1);
}

// The replies come in the opposite order to the calls: C's is due after 1 s and B's after 2 s.
// When B's call goes on it has been overtaken and must not start a run or end C's. That leaves two
// runs, A's ended one and C's.
TEST_F(AccountChangeTest, OverlappingCallsForTwoUsersLeaveTheLaterUsersRun) {
    startHosting("user-a");
    accountService.enqueue(ScriptedResponse::json(200, "{}").after(2s));
    accountService.enqueue(ScriptedResponse::json(200, "{}").after(1s));
    user.userID = "user-b";
    auto toB = host().startHosting({}, "user-b");
    // A's sync is the first request, so B's is the second and C's the third.
    async::runUntil([&] { return accountService.requests().size() == 2; });
    user.userID = "user-c";
    auto toC = host().startHosting({}, "user-c");
    async::runUntil([&] { return accountService.requests().size() == 3; });
    clock.advance(2s);
    async::runTask(std::move(toB));
    async::runTask(std::move(toC));
    ASSERT_EQ(pipeline->runs().size(), 2u);
    EXPECT_TRUE(pipeline->runs()[0].ended);
    EXPECT_EQ(pipeline->runs()[1].userID, "user-c");
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_EQ(state().authenticatedUserID, "user-c");
}

// The sync is not a condition for hosting. A refusal ends up in the log, with the reason from the
// reply after a fixed prefix, and the pipeline starts without a service error.
TEST_F(AccountChangeTest, AFailedProfileSyncIsLoggedAndHostingStartsAnyway) {
    host();
    accountService.enqueue(ScriptedResponse::json(403, R"({"reason":"This profile cannot be synced."})"));
    async::runTask(host().startHosting({}, "user-a"));
    EXPECT_EQ(logs.messages("AccountInventory"),
              std::vector<QString>{"Could not sync Firebase user profile: This profile cannot be synced."});
    EXPECT_EQ(pipeline->running(), 1);
    EXPECT_FALSE(state().hasServiceError.value()) << "nothing is shown";
}

TEST_F(AccountChangeTest, TheDirectTunnelIsStoppedBeforeTheProfileSync) {
    host();
    const auto tunnel = std::make_shared<FakeHostTunnel>("user-a", kHostA);
    state().directPeerTunnel = tunnel;
    // Stays -1 if the handler never runs, which keeps a missing sync apart from a sync that came
    // before the stop, where it would be 0.
    int stopsAtSync = -1;
    // The handler reads the stop count at the moment the sync reaches the service. Checking after
    // the call could show that the tunnel was stopped, but not that it was stopped first.
    accountService.setHandler([&](const http::CapturedRequest &) {
        stopsAtSync = tunnel->stops();
        return ScriptedResponse::json(200, "{}");
    });
    async::runTask(host().startHosting({}, "user-a"));
    EXPECT_EQ(stopsAtSync, 1);
    EXPECT_FALSE(state().directPeerTunnel);
}

TEST_F(AccountChangeTest, AStoppedCallLeavesNoRunningTaskBehindThatBlocksTheNextOne) {
    startHosting("user-a");
    // The call for user B cancels A's run, then is stopped by its caller while it waits.
    std::stop_source caller;
    // The held reply keeps B's call waiting in its sync, so it is the stop request that ends it.
    accountService.enqueue(ScriptedResponse::hold());
    user.userID = "user-b";
    auto stopped = host().startHosting(caller.get_token(), "user-b");
    async::runUntil([&] { return syncRequests() == 2; });
    caller.request_stop();
    // The stop reaches the caller as an exception. By then A's run has been cancelled and B's has
    // not begun, so the count of running pipelines below is 0.
    EXPECT_THROW(async::runTask(std::move(stopped)), async::Cancelled);
    clock.drain();
    EXPECT_EQ(pipeline->running(), 0);
    startHosting("user-b");
    EXPECT_EQ(pipeline->running(), 1) << "a cancelled service task does not count as running";
    EXPECT_EQ(pipeline->runs().back().userID, "user-b");
}

// screenCapture and displaysListed are set before the refresh; inventoryTaken is the expected
// outcome.
struct InventoryCase {
    const char *name;
    PermissionState screenCapture;
    bool displaysListed;
    bool inventoryTaken;
};

// The parameter interface is added by hand because HostFixture already brings the test base class,
// and TestWithParam would bring a second one.
class LocalInventory : public HostFixture, public ::testing::WithParamInterface<InventoryCase> {};

TEST_P(LocalInventory, IsTakenOnlyWithScreenCaptureAndNoDisplayListed) {
    const auto &c = GetParam();
    host();
    permissions->snapshot.screenCapture = c.screenCapture;
    session->record().hasDisplayInventory = c.displaysListed;
    async::runTask(host().refreshLocalState({}));
    // The whole list of calls is compared, so the refresh must not make another recorded call on
    // the session either.
    EXPECT_EQ(session->calls(),
              c.inventoryTaken ? std::vector<std::string>{"refreshDisplayInventory"} : std::vector<std::string>{});
    // The permission reaches the readiness whether or not an inventory was taken.
    EXPECT_EQ(state().readiness.value().screenCapture, c.screenCapture);
}

INSTANTIATE_TEST_SUITE_P(LocalState, LocalInventory,
                         ::testing::Values(InventoryCase{"ScreenCaptureDenied", PermissionState::denied, false, false},
                                           InventoryCase{"NoDisplayYet", PermissionState::granted, false, true},
                                           InventoryCase{"DisplaysListed", PermissionState::granted, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The fields up to connection describe the state before the refresh, and the last three what is
// expected after it.
struct ReadinessCase {
    const char *name;
    PermissionState accessibility;
    PermissionState eventPosting;
    bool installation;
    bool serviceError;
    HostConnectionState connection;
    bool requestErrorKept;
    bool controlPlaneReachable;
    bool transportReachable;
};

class Readiness : public HostFixture, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, IsBuiltFromThePermissionsAndTheModel) {
    const auto &c = GetParam();
    host();
    // The order is screen capture, accessibility, event posting, launch at login. Screen capture
    // is denied, so the refresh takes no display inventory and the rows depend on the other values
    // alone.
    permissions->snapshot = {PermissionState::denied, c.accessibility, c.eventPosting, PermissionState::granted};
    if (c.installation) enrol(kInstallationA);
    state().hasServiceError.set(c.serviceError);
    state().connectionState.set(c.connection);
    // Set in every row, so that it shows whether the refresh cleared it. It goes once
    // accessibility and event posting are both granted, and stays while one of them is denied.
    state().permissionRequestError.set("Could not open Accessibility settings. Please try again.");
    async::runTask(host().refreshLocalState({}));
    EXPECT_EQ(state().eventPostingPermission.value(), c.eventPosting);
    EXPECT_EQ(state().permissionRequestError.value().has_value(), c.requestErrorKept);
    const auto &r = state().readiness.value();
    EXPECT_EQ(r.accessibility, c.accessibility);
    EXPECT_EQ(r.launchAtLogin, PermissionState::granted);
    EXPECT_EQ(r.controlPlaneReachable, c.controlPlaneReachable);
    EXPECT_EQ(r.transportReachable, c.transportReachable);
}

constexpr auto granted = PermissionState::granted;
constexpr auto denied = PermissionState::denied;

// The control plane counts as reachable with an installation and no service error, the transport
// when connected or view-only. In ShowingAServiceError event posting is denied as well, so that
// row does not show that a service error alone would keep the request error.
INSTANTIATE_TEST_SUITE_P(
    LocalState, Readiness,
    ::testing::Values(
        ReadinessCase{"NotEnrolled", granted, granted, false, false, HostConnectionState::offline(), false, false, false},
        ReadinessCase{"EnrolledAndWell", granted, granted, true, false, HostConnectionState::offline(), false, true, false},
        ReadinessCase{"ShowingAServiceError", granted, denied, true, true, HostConnectionState::offline(), true, false,
                      false},
        ReadinessCase{"EventPostingDeniedKeepsTheRequestError", granted, denied, true, false,
                      HostConnectionState::connected(), true, true, true},
        ReadinessCase{"AccessibilityDeniedKeepsTheRequestError", denied, granted, true, false,
                      HostConnectionState::viewOnly(), true, true, true},
        ReadinessCase{"ConnectingIsNoTransport", granted, granted, true, false, HostConnectionState::connecting(),
                      false, true, false},
        ReadinessCase{"ReconnectingIsNoTransport", granted, granted, true, false,
                      HostConnectionState::reconnecting(2), false, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AccountChangeTest, AFailedInventoryIsLoggedAndTheReadinessStillWritten) {
    host();
    // Without this permission the refresh would skip the inventory, and the failure scripted next
    // would never be met.
    permissions->snapshot.screenCapture = PermissionState::granted;
    session->record().displayInventoryFailure =  // nothing can be captured
        std::make_exception_ptr(std::runtime_error("No display is available for capture"));
    int readinessAssignments = 0;
    // The observer is called once on attaching and once for the refresh, which makes 2. A third
    // call would mean that the failure path writes the readiness a second time.
    const auto observed = state().readiness.observe([&](const auto &) { ++readinessAssignments; });
    async::runTask(host().refreshLocalState({}));
    EXPECT_EQ(logs.messages("HostInventory"),
              std::vector<QString>{"Display inventory unavailable: No display is available for capture"});
    EXPECT_EQ(readinessAssignments, 2) << "the replay and the refresh";
    EXPECT_EQ(state().readiness.value().screenCapture, PermissionState::granted);
}

}  // namespace
}  // namespace tolvan::host::testing
