// The heartbeat's reply and the pair-state refresh.
#include "HostFixture.h"
#include "PairingService.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using protocol::HostStatusResponse;
using protocol::Uuid;

// Checks how a status reply from the control plane ends the active session, and how the pair state
// is refreshed from the account service. Both compare what held when the request was sent with
// what holds when the reply arrives, and drop a result that no longer fits. The tests delay a
// reply, change the session or the shared state meanwhile, and then move the clock. Refreshes also
// share a time before which an unforced one is held back, so the order of refreshes and clock
// steps matters.
const Uuid kSession1 = *Uuid::parse("11111111-0000-4000-8000-000000000001");
const Uuid kSession2 = *Uuid::parse("22222222-0000-4000-8000-000000000002");

// A reply without a list says nothing about sessions, whereas an empty list authorises none. The
// two must not be treated alike, since the second ends a session and the first leaves it.
enum class Authorized { absent, empty, withIt, withoutIt };
// Describes the active session at the time the reply is applied, compared with the one at the
// request.
enum class Now { same, none, other };

struct HeartbeatCase {
    const char *name;
    bool sessionAtRequest;
    Now now;
    Authorized authorized;
    bool ends;
};

class ApplyHeartbeat : public HostFixture, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(ApplyHeartbeat, EndsOnlyTheSessionOfTheRequestThatIsNoLongerAuthorised) {
    const auto &c = GetParam();
    host();
    const std::optional<Uuid> atRequest = c.sessionAtRequest ? std::optional(kSession1) : std::nullopt;
    if (c.now == Now::same && atRequest) session->record().activeSessionId = kSession1;
    // With no session at the request, Now::same also sets the second session: it stands for one
    // claimed while the request was on its way. Now::none leaves the record without a session.
    if (c.now == Now::other || (c.now == Now::same && !atRequest)) session->record().activeSessionId = kSession2;
    HostStatusResponse status;
    // Creates a list that is present but empty; for Authorized::absent the optional is left unset.
    if (c.authorized == Authorized::empty) status.authorizedSessionIds.emplace();
    // The session looked for is second in the list, so a check of the first entry alone would
    // wrongly end it.
    if (c.authorized == Authorized::withIt) status.authorizedSessionIds = std::vector{kSession2, kSession1};
    if (c.authorized == Authorized::withoutIt) status.authorizedSessionIds = std::vector{kSession2};
    async::runTask(host().applyHeartbeat({}, status, atRequest));
    EXPECT_EQ(session->calls(), c.ends ? std::vector<std::string>{"endActiveSession(notify)"} : std::vector<std::string>{});
}

// The session is ended in two rows, where a list is present, the session of the request is still
// the active one and the list does not name it. If one of these does not hold, nothing is called.
INSTANTIATE_TEST_SUITE_P(
    Heartbeat, ApplyHeartbeat,
    ::testing::Values(HeartbeatCase{"NoSessionAndAnEmptyList", false, Now::none, Authorized::empty, false},
                      HeartbeatCase{"NoListLeavesTheSession", true, Now::same, Authorized::absent, false},
                      HeartbeatCase{"StillAuthorised", true, Now::same, Authorized::withIt, false},
                      HeartbeatCase{"NotAuthorisedAnyMore", true, Now::same, Authorized::withoutIt, true},
                      HeartbeatCase{"EmptyListEndsIt", true, Now::same, Authorized::empty, true},
                      HeartbeatCase{"ClaimedWhileTheRequestWasOnItsWay", false, Now::same, Authorized::empty, false},
                      HeartbeatCase{"ReplacedWhileTheRequestWasOnItsWay", true, Now::other, Authorized::withoutIt, false},
                      HeartbeatCase{"EndedWhileTheRequestWasOnItsWay", true, Now::none, Authorized::empty, false}),
    [](const auto &info) { return std::string(info.param.name); });

class HeartbeatTest : public HostFixture {
protected:
    HeartbeatTest() {
        host();
        startHosting("user-a");
        enrol(kInstallationA);
    }
    // Set up before the constructor's body, so it is already in place when startHosting sends its
    // first request. It counts calls by method and by the path below this prefix.
    PairingService pairing{accountService, "/tolvanRemoteAccess/v1/me/hosts/" + kHostA.toLowerString() + "/"};
    int snapshots() const { return pairing.count("GET pairing"); }
    void refresh(bool force) { async::runTask(host().refreshPairState({}, force)); }
    // The record has no endpoint, so the Mac is not probed and stays offline. The default ID is
    // made anew for each call, which gives two records different IDs.
    static std::string record(const char *name, const Uuid &id = Uuid::random()) {
        return R"({"id":")" + id.toLowerString() + R"(","hostDeviceId":")" + kHostB.toLowerString() +
               R"(","displayName":")" + name + R"(","peerUid":"user-a","state":"accepted"})";
    }
};

TEST_F(HeartbeatTest, ASessionClaimedWhileTheHeartbeatIsOnItsWayIsLeftAlone) {
    controlPlane.enqueue(ScriptedResponse::json(200, R"({"authorizedSessionIds":[]})").after(1s));
    // The session is noted when the heartbeat is sent, and at this point there is none. The empty
    // list in the reply therefore cannot refer to the session claimed a moment later.
    auto heartbeat = host().sendHeartbeat({}, host().localControlPlane(), kInstallationA);
    async::runUntil([&] { return controlPlane.requests().size() == 1; });
    beginSession(kSession1, Uuid::random());  // the poll claimed a session meanwhile
    clock.advance(1s);
    async::runTask(std::move(heartbeat));
    EXPECT_TRUE(session->calls().empty());

    const auto &request = controlPlane.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, QByteArray::fromStdString("/tolvan-remote/hosts/" + kHostA.toString() + "/status"));
    // The heartbeat only asks for the status and tells the control plane not to hand over a
    // pending session with it.
    EXPECT_EQ(request.header("X-Claim-Pending-Session"), "false");
    EXPECT_EQ(request.header("Authorization"), "Bearer credential-a");

    // The next heartbeat, sent during that session, ends it.
    controlPlane.enqueue(ScriptedResponse::json(200, R"({"authorizedSessionIds":[]})"));
    async::runTask(host().sendHeartbeat({}, host().localControlPlane(), kInstallationA));
    EXPECT_EQ(session->calls(), std::vector<std::string>{"endActiveSession(notify)"});
}

TEST_F(HeartbeatTest, AnUnforcedRefreshWaitsFifteenSecondsAfterTheLastOne) {
    refresh(false);
    EXPECT_EQ(snapshots(), 1);
    clock.advance(10s);
    refresh(false);
    EXPECT_EQ(snapshots(), 1) << "held back";
    // Makes exactly 15 s since the first refresh, and the refresh goes through: the hold ends at
    // its limit, not after it.
    clock.advance(5s);
    refresh(false);
    EXPECT_EQ(snapshots(), 2);
    refresh(true);
    EXPECT_EQ(snapshots(), 3) << "a forced refresh ignores the hold";
    EXPECT_EQ(state().nextPairRefreshAt, clock.monotonicTime() + 15s) << "and moves it to 15 s after itself";
    // One second short of the new hold. Counted from the unforced refresh before it the result
    // would be the same, so the check of the stored time above is what shows the move.
    clock.advance(14s);
    refresh(false);
    EXPECT_EQ(snapshots(), 3);
}

// The clock does not move between the two calls. The hold is set whatever the outcome, so a
// service that refuses is not asked again at once.
TEST_F(HeartbeatTest, AFailedRefreshHoldsBackTheNextOneToo) {
    pairing.answers.emplace("GET pairing", ScriptedResponse::json(403, R"({"reason":"Not your Mac."})"));
    refresh(false);
    refresh(false);
    EXPECT_EQ(snapshots(), 1);
}

// Even a forced refresh needs an installation. As no hold is set, the first refresh after
// enrolment is not delayed.
TEST_F(HeartbeatTest, BeforeEnrolmentNothingIsAskedAndTheHoldStays) {
    state().installation.set(std::nullopt);
    refresh(true);
    EXPECT_TRUE(pairing.calls.empty());
    EXPECT_FALSE(state().nextPairRefreshAt);
}

TEST_F(HeartbeatTest, TheRegisteredCodeIsShownOnceAndTheSnapshotsCodeIgnored) {
    // Listed with beta first, while the published list is expected to start with Alpha: the
    // refresh sorts the Macs by name.
    pairing.records = {record("beta"), record("Alpha")};
    refresh(true);
    refresh(true);
    // The second refresh finds a registered code in the state and does not register again,
    // although it is forced.
    EXPECT_EQ(pairing.count("POST pairing/register"), 1);
    EXPECT_EQ(state().pairCode.value(), "PAIR-1");
    EXPECT_EQ(state().registeredPairCode, "PAIR-1");
    ASSERT_EQ(state().pairedMacs.value().size(), 2u);
    EXPECT_EQ(state().pairedMacs.value()[0].displayName, "Alpha");
    EXPECT_FALSE(state().pairedMacs.value()[0].isOnline) << "no endpoint: not probed";
    const auto body = requestsTo(accountService, "/tolvanRemoteAccess/v1/me/hosts/").front().body;
    EXPECT_EQ(body, R"({"hostCredential":"credential-a"})");
}

TEST_F(HeartbeatTest, AFailureIsShownTheListKeptAndTheNextSuccessClearsIt) {
    pairing.records = {record("Studio")};
    refresh(true);
    ASSERT_EQ(state().pairedMacs.value().size(), 1u);
    pairing.answers.emplace("GET pairing", ScriptedResponse::json(403, R"({"reason":"Not your Mac."})"));
    // The service's list is emptied along with the failure. If the failed refresh published a list
    // after all, the count of 1 below would not hold.
    pairing.records.clear();
    refresh(true);
    EXPECT_EQ(state().pairingError.value(), "Not your Mac.");
    EXPECT_EQ(state().pairedMacs.value().size(), 1u);
    pairing.answers.clear();
    // This success brings an empty list, so it has to clear the error and also replace the Mac
    // that was kept during the failure.
    refresh(true);
    EXPECT_FALSE(state().pairingError.value());
    EXPECT_TRUE(state().pairedMacs.value().empty());
}

// meanwhile runs after the request has arrived and before its reply is due. published and
// errorShown are what is expected once the refresh has ended.
struct DroppedRefreshCase {
    const char *name;
    bool fails;
    std::function<void(HostAppState &)> meanwhile;
    bool published;
    bool errorShown;
};

class RefreshDuringChange : public HeartbeatTest, public ::testing::WithParamInterface<DroppedRefreshCase> {};

TEST_P(RefreshDuringChange, PublishesOnlyForTheUserAndInstallationThatAsked) {
    const auto &c = GetParam();
    pairing.records = {record("Studio")};
    // Even the successful answer is scripted, because it has to be delayed by a second. Its body
    // is built from the same record.
    pairing.answers.emplace("GET pairing",
                            c.fails ? ScriptedResponse::json(403, R"({"reason":"Not your Mac."})").after(1s)
                                    : ScriptedResponse::json(200, QByteArray::fromStdString(
                                                                      R"({"pairedMacs":[)" + pairing.records[0] + "]}"))
                                          .after(1s));
    auto refreshing = host().refreshPairState({}, true);
    async::runUntil([&] { return snapshots() == 1; });
    c.meanwhile(state());
    clock.advance(1s);
    async::runTask(std::move(refreshing));
    EXPECT_EQ(state().pairedMacs.value().size(), c.published ? 1u : 0u);
    EXPECT_EQ(state().pairingError.value().has_value(), c.errorShown);
}

// A list is published if both the user and the installation are unchanged. An error depends on the
// user alone: with a new installation it is still shown, after sign-out it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Heartbeat, RefreshDuringChange,
    ::testing::Values(
        DroppedRefreshCase{"Unchanged", false, [](HostAppState &) {}, true, false},
        DroppedRefreshCase{"SignedOut", false,
                           [](HostAppState &s) {
                               s.authenticatedUserID.reset();
                               s.installation.set(std::nullopt);
                               // Sign-out empties the list itself, so a count of 0 afterwards
                               // means that the late reply did not fill it again.
                               s.pairedMacs.set({});
                           },
                           false, false},
        DroppedRefreshCase{"NewInstallation", false, [](HostAppState &s) { s.installation.set(kInstallationB); },
                           false, false},
        DroppedRefreshCase{"FailureAfterSignOutIsNotShown", true,
                           [](HostAppState &s) { s.authenticatedUserID.reset(); }, false, false},
        DroppedRefreshCase{"FailureWithANewInstallationIsShown", true,
                           [](HostAppState &s) { s.installation.set(kInstallationB); }, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::host::testing
