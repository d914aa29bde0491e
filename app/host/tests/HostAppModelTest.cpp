// The model itself: what it is after construction, keep-awake, the local control-plane client,
// the room, observation and destruction.
#include "HostFixture.h"

#include "controlplane/ControlPlaneClientError.h"

#include <QThread>

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using protocol::ControllerDeviceFamily;
using protocol::Uuid;

class HostAppModelTest : public HostFixture {};

TEST_F(HostAppModelTest, StartsIdleWithTheListedInitialValues) {
    // The first host() call builds the model, so everything checked below is the result of
    // construction alone.
    const auto &s = host().state();
    EXPECT_EQ(s.connectionState.value(), protocol::HostConnectionState::offline());
    EXPECT_EQ(s.statusMessage.value(), "Starting Tolvan Remote…");
    EXPECT_EQ(s.permissionRestartQuestion.value(), "Added Tolvan Remote and turned it on?");
    EXPECT_EQ(s.readiness.value(), protocol::HostReadiness{});
    EXPECT_EQ(s.eventPostingPermission.value(), protocol::PermissionState::unknown);
    EXPECT_EQ(s.keepAwakeStatus.value(), KeepAwakeStatus::disabled);
    EXPECT_TRUE(s.pairedMacs.value().empty());
    // Most of these are optionals, tested for holding no value. They share one expectation, so a
    // failure does not say which of them was set.
    EXPECT_FALSE(s.serviceErrorCode.value() || s.serviceErrorMessage.value() || s.previousOwnerEmail.value() ||
                 s.permissionRequestError.value() || s.pairCode.value() || s.pairingError.value() ||
                 s.localHostDeviceID.value() || s.installation.value());
    EXPECT_FALSE(s.showPermissionRestartPrompt.value() || s.hasServiceError.value() || s.ownershipConflict.value() ||
                 s.isUpdatingPair.value());
    EXPECT_FALSE(host().installationCredential());

    // Only the session was started (its desktop-change listener); nothing was asked of the
    // network or the agent.
    EXPECT_TRUE(session->record().started);
    EXPECT_TRUE(session->calls().empty());
    EXPECT_FALSE(s.serviceTask || s.transferCleanupTask || s.legacyHistoryTask);
    EXPECT_TRUE(controlPlane.requests().empty());
    EXPECT_TRUE(accountService.requests().empty());
    EXPECT_TRUE(hostServices.calls().empty());
    EXPECT_TRUE(pipeline->runs().empty());
    EXPECT_TRUE(rooms.empty()) << "the room is made on its first read";
}

// A preference of nullopt means the key was never stored, which is a different case from a stored
// false. caffeinateStarts counts attempts, so a failed launch counts too.
struct KeepAwakeCase {
    const char *name;
    std::optional<bool> preference;
    bool launchFails;
    bool externalRunning;
    KeepAwakeStatus status;
    QString statusMessage;
    int caffeinateStarts;
};

class KeepAwakeAtStart : public HostFixture, public ::testing::WithParamInterface<KeepAwakeCase> {};

// Preference, launch failure and external holder are all set before host(), because the model acts
// on the preference while it is being built. Set afterwards, they would come too late for what is
// checked here.
TEST_P(KeepAwakeAtStart, RestoresThePreference) {
    const auto &c = GetParam();
    if (c.preference) defaults.setBoolean("keepMacAwakeEnabled", *c.preference);
    if (c.launchFails) power->launchFailure = "caffeinate could not be started.";
    power->externalRunning = c.externalRunning;
    host();
    EXPECT_EQ(state().keepAwakeStatus.value(), c.status);
    EXPECT_EQ(state().statusMessage.value(), c.statusMessage);
    EXPECT_EQ(power->caffeinateStarts, c.caffeinateStarts);
    EXPECT_EQ(defaults.boolean("keepMacAwakeEnabled"), c.preference) << "the preference stays as it was";
}

// In the failed launch another holder is running as well, yet the status stays disabled and the
// error text stays visible. The names become part of the test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Model, KeepAwakeAtStart,
    ::testing::Values(
        KeepAwakeCase{"PreferenceOnStartsItsOwn", true, false, false, KeepAwakeStatus::tolvanRemote,
                      "Starting Tolvan Remote…", 1},
        KeepAwakeCase{"PreferenceOffSeesAnotherOne", false, false, true, KeepAwakeStatus::external,
                      "Starting Tolvan Remote…", 0},
        KeepAwakeCase{"NoPreferenceIsOff", std::nullopt, false, false, KeepAwakeStatus::disabled,
                      "Starting Tolvan Remote…", 0},
        KeepAwakeCase{"FailedLaunchShowsItsTextAndStaysDisabled", true, true, true, KeepAwakeStatus::disabled,
                      "Could not keep this Mac awake: caffeinate could not be started.", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Both clients are made while the user is signed in. The second one still refuses after the user
// ID is cleared, which shows that the account is looked up for each request and not fixed when the
// client is made.
TEST_F(HostAppModelTest, LocalControlPlaneClientsSendTheAccountTokenAndRefuseWhileSignedOut) {
    const auto first = host().localControlPlane();
    const auto second = host().localControlPlane();
    EXPECT_EQ(first.baseURL(), second.baseURL());
    EXPECT_EQ(first.baseURL().text(), controlPlane.baseUrl().toStdString());

    controlPlane.enqueue(http::ScriptedResponse::json(200, "{}"));
    async::runTask(first.bindDevice({}, "credential-a"));
    EXPECT_EQ(controlPlane.requests().back().header("X-Account-Token"), "token-of-user-a");
    EXPECT_EQ(controlPlane.requests().back().header("Authorization"), "Bearer credential-a");

    user.userID.reset();
    try {
        async::runTask(second.bindDevice({}, "credential-a"));
        // Reached only if bindDevice returned normally; without this line a missing exception
        // would let the test pass.
        ADD_FAILURE() << "a request without a signed-in account was sent";
    } catch (const protocol::ControlPlaneClientError &e) {
        EXPECT_EQ(e.errorCase(), protocol::ControlPlaneClientError::Case::invalidConfiguration);
    }
    // Still the one request of the first client, so the refusal came before anything was sent.
    EXPECT_EQ(controlPlane.requests().size(), 1u);
}

TEST_F(HostAppModelTest, TheRoomIsMadeOnceAndTellsItsEventsOnTheMainThread) {
    const auto room = host().room();
    // A second read gives the same room, and the single entry in rooms confirms that no other was
    // made.
    EXPECT_EQ(host().room(), room);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_NE(rooms[0]->delegate(), nullptr);

    // The room's events come on its own thread; the session hears them on the main thread.
    QThread roomThread;
    QObject onRoomThread;
    onRoomThread.moveToThread(&roomThread);
    roomThread.start();
    // The call runs in the thread that owns onRoomThread, so the object must have been moved and
    // the thread started before it, or the blocking call would wait forever. Blocking also ensures
    // that both events have been raised before the checks below.
    QMetaObject::invokeMethod(
        &onRoomThread,
        [recording = rooms[0]] {
            recording->addRemoteParticipant({"PA_c", "client-1"});
            recording->receiveData({"PA_c", "client-1"}, "{}", "control.reliable");
        },
        Qt::BlockingQueuedConnection);
    // A QThread must have finished before it is destroyed, so the thread is stopped and waited for
    // within the test.
    roomThread.quit();
    roomThread.wait();
    EXPECT_TRUE(session->calls().empty()) << "nothing is told on the room's thread";
    // Runs the work queued for the main thread. Both events arrive here, in the order in which the
    // room raised them.
    clock.drain();
    EXPECT_EQ(session->calls(), (std::vector<std::string>{"joined client-1", "data control.reliable from client-1"}));
    EXPECT_EQ(session->record().eventRooms.back(), room);
}

// Covers two ways to lose an event: one was queued while the delegate was still set, the other was
// raised after its removal. The first shows that being queued is not enough, as the event is
// dropped when its turn comes.
TEST_F(HostAppModelTest, EventsOfARoomThatLostTheModelAreDropped) {
    const auto first = host().room();
    rooms[0]->addRemoteParticipant({"PA_c", "client-1"});  // queued, not yet told
    host().rooms().removeDelegate();
    rooms[0]->removeRemoteParticipant({"PA_c", "client-1"});  // no delegate any more
    clock.drain();
    EXPECT_TRUE(session->calls().empty());
    EXPECT_EQ(rooms[0]->delegate(), nullptr);

    // The delegate is restored before the replacement, so the new room, rooms[1], gets it and its
    // event reaches the session. The old room stays without one.
    host().rooms().restoreDelegate();
    const auto second = host().rooms().replace();
    EXPECT_NE(second, first);
    EXPECT_EQ(rooms[0]->delegate(), nullptr) << "the replaced room no longer tells the model";
    rooms[1]->addRemoteParticipant({"PA_d", "client-2"});
    clock.drain();
    EXPECT_EQ(session->calls(), std::vector<std::string>{"joined client-2"});
    EXPECT_TRUE(host().rooms().isCurrent(second));
    EXPECT_FALSE(host().rooms().isCurrent(first));
}

TEST_F(HostAppModelTest, ObserversHearTheCurrentValueThenEveryAssignmentAndTheModelAnnouncesEach) {
    host();
    std::vector<KeepAwakeStatus> told;
    const auto observed = host().state().keepAwakeStatus.observe([&](KeepAwakeStatus s) { told.push_back(s); });
    int announcements = 0;
    // Unlike observing a value, observing changed replays nothing, so the count is still 0 after
    // subscribing.
    const auto model = host().state().changed.observe([&] { ++announcements; });
    EXPECT_EQ(told, std::vector<KeepAwakeStatus>{KeepAwakeStatus::disabled}) << "replayed to the new observer";
    EXPECT_EQ(announcements, 0);

    // With the replay, told becomes disabled, disabled, external. The count of announcements
    // leaves out the replay and reaches 2.
    host().refreshKeepAwakeStatus();  // unchanged: told all the same
    power->externalRunning = true;
    host().refreshKeepAwakeStatus();
    EXPECT_EQ(told, (std::vector<KeepAwakeStatus>{KeepAwakeStatus::disabled, KeepAwakeStatus::disabled,
                                                  KeepAwakeStatus::external}));
    EXPECT_EQ(announcements, 2);

    // Readiness is assigned on every refresh, equal or not.
    std::vector<protocol::HostReadiness> readiness;
    const auto readinessObserved = host().state().readiness.observe([&](const auto &r) { readiness.push_back(r); });
    async::runTask(host().refreshLocalState({}));
    async::runTask(host().refreshLocalState({}));
    // One replay to the new observer plus one value from each of the two refreshes.
    EXPECT_EQ(readiness.size(), 3u);
    // Two announcements came from the keep-awake refreshes and two from each local refresh, which
    // makes 6. A further assignment in refreshLocalState would change this number.
    EXPECT_EQ(announcements, 2 + 2 * 2) << "each refresh assigns the event-posting permission and readiness";
}

TEST_F(HostAppModelTest, InstallationCredentialFollowsTheInstallation) {
    enrol(kInstallationA);
    EXPECT_EQ(host().installationCredential(), "credential-a");
    // Only the installation is cleared, and the credential goes with it, so the model must not
    // hand out a copy it kept elsewhere.
    state().installation.set(std::nullopt);
    EXPECT_FALSE(host().installationCredential());
}

// Each unequal row changes exactly one field of the device, so a field left out of the comparison
// makes its own row fail. A new field needs a row here.
TEST(ConnectedHostDevice, EqualOnlyWhenEveryFieldIs) {
    const auto id = Uuid::random();
    const auto client = Uuid::random();
    const ConnectedHostDevice device{id, client, "Ada's iPhone", ControllerDeviceFamily::iPhone};
    struct Row {
        const char *name;
        ConnectedHostDevice other;
        bool equal;
    } rows[] = {
        {"same", device, true},
        {"renamed", {id, client, "Ada's iPad", ControllerDeviceFamily::iPhone}, false},
        {"other family", {id, client, "Ada's iPhone", ControllerDeviceFamily::unknown}, false},
        {"no client id", {id, std::nullopt, "Ada's iPhone", ControllerDeviceFamily::iPhone}, false},
        {"other session", {Uuid::random(), client, "Ada's iPhone", ControllerDeviceFamily::iPhone}, false},
    };
    for (const auto &row : rows) EXPECT_EQ(device == row.other, row.equal) << row.name;
}

TEST_F(HostAppModelTest, DestructionStopsTheTasksAndLeavesTheAgentAndTheRoomAlone) {
    startHosting("user-a");
    (void)host().room();
    // The task is taken out of the state first, because the state can no longer be asked once the
    // model is destroyed.
    const auto service = state().serviceTask;
    // Makes sure that there is a running pipeline to stop; otherwise the checks after destruction
    // would prove little.
    ASSERT_EQ(pipeline->running(), 1);
    destroyHost();
    EXPECT_TRUE(service->hasEnded());
    EXPECT_TRUE(hostServices.calls().empty()) << "no agent was stopped";
    EXPECT_EQ(rooms[0]->disconnectCount(), 0);
    EXPECT_EQ(rooms[0]->delegate(), nullptr) << "the room no longer tells a model that is gone";
}

}  // namespace
}  // namespace tolvan::host::testing
