// Host enrolment: the decision table, its failures, and results that arrive for a run that ended.
#include "HostFixture.h"

#include "account/CredentialStore.h"
#include "account/CredentialStoreError.h"
#include "controlplane/ControlPlaneClientError.h"
#include "hostservices/HostServiceSupervisorError.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using account::HostInstallation;
using http::ScriptedResponse;
using keychain::KeychainPlace;
using keychain::InMemoryKeychain;
namespace status = keychain::status;

// Two more device ids beside the kHostA and kHostB of HostFixture.h, kept for identities that come
// out of a control plane answer.
const protocol::Uuid kHostC = *protocol::Uuid::parse("C0000000-0000-4000-8000-00000000000C");
const protocol::Uuid kHostD = *protocol::Uuid::parse("D0000000-0000-4000-8000-00000000000D");
// The credential is what tells these four and kInstallationA apart: kScoped and kInstallationA
// share kHostA, so comparing device ids alone would not show whether an identity came from memory
// or from the keychain.
const HostInstallation kScoped{kHostA, "scoped-credential"};
const HostInstallation kLegacy{kHostB, "legacy-credential"};
const HostInstallation kEnrolled{kHostC, "enrolled-credential"};
const HostInstallation kRecovered{kHostD, "recovered-credential"};
// The scoped account name ends in the user id that the fixture signs in, "user-a"; the legacy name
// has no user part, so it cannot say whose identity it holds.
const QString kScopedAccount = "host-installation:user-a";
const QString kLegacyAccount = "host-installation";

// One encoding serves the keychain items and the control plane's answers, so an identity that was
// enrolled and then saved can be read back by stored() and compared with the constant it started
// as.
QByteArray json(const HostInstallation &installation) {
    return QByteArray::fromStdString(protocol::dumpJson(installation.toJson()));
}

// Base of the enrolment tests: a model with "user-a" signed in, an empty keychain and a control
// plane that answers enrolment, recovery and binding. Tests replace the handler where they need a
// refusal or a late answer.
class HostEnrolmentTest : public HostFixture {
protected:
    HostEnrolmentTest() {
        // Enrolment and recovery hand out different identities, so the one that ends up in the
        // state shows which request supplied it. Binding returns an empty object, as the identity
        // is already known by then.
        controlPlane.setHandler([](const http::CapturedRequest &request) {
            if (request.target == "/tolvan-remote/hosts/enroll") return ScriptedResponse::json(200, json(kEnrolled));
            if (request.target == "/tolvan-remote/hosts/recover-installation") {
                return ScriptedResponse::json(200, json(kRecovered));
            }
            if (request.target == "/tolvan-remote/devices/bind") return ScriptedResponse::json(200, "{}");
            return ScriptedResponse::json(404, R"({"reason":"No such path."})");
        });
        // The user id is put straight into the model's state and no hosting run is started, so the
        // requests counted later come from ensureHostInstallation() alone.
        host();
        state().authenticatedUserID = "user-a";
    }

    // Writes to the keychain double directly and not through the model's credential store, so
    // preparing a test uses none of the code under test.
    void store(const QString &account, const HostInstallation &installation) {
        keychain.put(KeychainPlace::Primary, account::kCredentialService, account, json(installation));
    }
    // Gives nullopt for an account without an item, which lets a test compare with an expected
    // identity or with nullopt in one line.
    std::optional<HostInstallation> stored(const QString &account) const {
        const auto bytes = keychain.item(KeychainPlace::Primary, account::kCredentialService, account);
        if (!bytes) return std::nullopt;
        return protocol::decode<HostInstallation>(protocol::parseJson(bytes->toStdString()), {});
    }
    // Runs the enrolment to its end with a stop token that can't be triggered; what the task
    // throws reaches the caller, and the tests catch it there.
    HostInstallation ensure() { return async::runTask(host().ensureHostInstallation({}, host().localControlPlane())); }
    // The paths the control plane was asked for.
    std::vector<std::string> requestPaths() const {
        std::vector<std::string> paths;
        for (const auto &r : controlPlane.requests()) paths.push_back(r.target.toStdString());
        return paths;
    }
};

// What the read of one keychain account meets. Only identity puts an item there; locked and
// authFailed inject a read status and leave the account empty.
enum class Stored { none, identity, locked, authFailed };
enum class Outcome { memory, scoped, legacy, enrolled, recovered, agentExited };

// One row of the table: where an identity can be found, then the requests, the result and the
// keychain contents expected afterwards.
struct DecisionCase {
    const char *name;
    bool inMemory;
    Stored scoped;
    Stored legacy;
    // Sets the agent running and gives it a recovery key together; false takes both away.
    bool agentWithKey;
    std::vector<std::string> requests;
    Outcome outcome;
    // The identity expected under the scoped account at the end, nullopt for no item there.
    std::optional<HostInstallation> scopedAfter;
    bool legacyAfter;
};

class EnrolmentDecisions : public HostEnrolmentTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(EnrolmentDecisions, TakeTheIdentityFromMemoryKeychainEnrolmentOrRecovery) {
    const auto &c = GetParam();
    computerName.name = "Ada's Mac";
    // Memory holds kInstallationA, which is stored nowhere, so a result read from the keychain by
    // mistake would not match.
    if (c.inMemory) state().installation.set(kInstallationA);
    if (c.scoped == Stored::identity) store(kScopedAccount, kScoped);
    if (c.legacy == Stored::identity) store(kLegacyAccount, kLegacy);
    // A locked keychain answers the first read that reaches it; a later place is read only after
    // the ones before answered "not found".
    const auto locked = [](Stored s) { return s == Stored::authFailed ? status::authFailed : status::interactionNotAllowed; };
    if (c.scoped == Stored::locked || c.scoped == Stored::authFailed) {
        keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, locked(c.scoped));
    } else if (c.legacy == Stored::locked || c.legacy == Stored::authFailed) {
        // Injected read results are used up in order. With scoped none and legacy authFailed, the
        // scoped read takes itemNotFound and the legacy read then takes authFailed; without the
        // first entry the scoped read would meet the failure meant for the legacy one.
        keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::itemNotFound);
        keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, locked(c.legacy));
    }
    hostServices.setAgentRunning(c.agentWithKey);
    hostServices.setHostRecoveryKey(c.agentWithKey ? std::optional<QString>("recovery-key-1") : std::nullopt);

    std::optional<HostInstallation> result;
    std::optional<std::string> failure;
    // The supervisor's error is the one failure a row can expect. Another exception type leaves
    // the test body and fails the row.
    try {
        result = ensure();
    } catch (const hostservices::HostServiceSupervisorError &e) {
        failure = e.userText();
    }
    // Compares paths, number and order at once; an empty list in the row means that no request may
    // be sent.
    EXPECT_EQ(requestPaths(), c.requests);
    // agentExited has no identity and no entry here, so the lookup with at() has to stay in the
    // else branch.
    const std::map<Outcome, HostInstallation> identities{{Outcome::memory, kInstallationA}, {Outcome::scoped, kScoped},
                                                         {Outcome::legacy, kLegacy},       {Outcome::enrolled, kEnrolled},
                                                         {Outcome::recovered, kRecovered}};
    if (c.outcome == Outcome::agentExited) {
        EXPECT_EQ(failure, "The Host service stopped unexpectedly.");
        // A failed recovery must leave no half-set state: neither the installation nor the device
        // id.
        EXPECT_FALSE(state().installation.value());
        EXPECT_FALSE(state().localHostDeviceID.value());
    } else {
        const auto &expected = identities.at(c.outcome);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(state().installation.value(), expected);
        EXPECT_EQ(state().localHostDeviceID.value(), expected.hostDeviceId);
    }
    EXPECT_EQ(stored(kScopedAccount), c.scopedAfter);
    EXPECT_EQ(stored(kLegacyAccount).has_value(), c.legacyAfter);
}

const std::string kBind = "/tolvan-remote/devices/bind";
const std::string kEnroll = "/tolvan-remote/hosts/enroll";
const std::string kRecover = "/tolvan-remote/hosts/recover-installation";

// For LegacyIsBoundCopiedAndRemoved, the scoped read finds nothing and the legacy read finds
// kLegacy; one bind follows, then kLegacy is expected under the scoped account and the legacy item
// gone. In AuthFailedLegacyReadRecovers legacyAfter is false because no legacy item was stored,
// not because one was removed. The row names become test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Enrolment, EnrolmentDecisions,
    ::testing::Values(
        DecisionCase{"InMemoryIsReusedWithoutKeychainOrRequest", true, Stored::identity, Stored::identity, true, {},
                     Outcome::memory, kScoped, true},
        DecisionCase{"ScopedIsBoundAndTheLegacyCopyLeftAlone", false, Stored::identity, Stored::identity, false,
                     {kBind}, Outcome::scoped, kScoped, true},
        DecisionCase{"LegacyIsBoundCopiedAndRemoved", false, Stored::none, Stored::identity, false, {kBind},
                     Outcome::legacy, kLegacy, false},
        DecisionCase{"NothingStoredEnrols", false, Stored::none, Stored::none, false, {kEnroll}, Outcome::enrolled,
                     kEnrolled, false},
        DecisionCase{"LockedScopedReadRecovers", false, Stored::locked, Stored::identity, true, {kRecover},
                     Outcome::recovered, kRecovered, true},
        DecisionCase{"AuthFailedLegacyReadRecovers", false, Stored::none, Stored::authFailed, true, {kRecover},
                     Outcome::recovered, kRecovered, false},
        DecisionCase{"LockedWithoutAgentFails", false, Stored::locked, Stored::none, false, {}, Outcome::agentExited,
                     std::nullopt, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The requests of the whole test pile up in the control plane, so each step looks at the last one.
TEST_F(HostEnrolmentTest, RequestsCarryTheCredentialTheRecoveryKeyOrTheComputersName) {
    struct Row {
        const char *name;
        std::optional<QString> computer;
        QByteArray body;
    } rows[] = {{"named", QString::fromUtf8("Ada’s Mac"), QByteArray(R"({"displayName":"Ada’s Mac"})")},
                {"nameless", std::nullopt, QByteArray(R"({"displayName":"Mac"})")}};
    for (const auto &row : rows) {
        computerName.name = row.computer;
        // An installation in memory would be reused without a request, so it is cleared before
        // each run.
        state().installation.set(std::nullopt);
        // The first row's enrolment is saved under the scoped account. The injected misses hide
        // that item from the second row, which would otherwise bind it and not enrol.
        keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::itemNotFound);  // no scoped item
        keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::itemNotFound);  // no legacy item
        ensure();
        const auto &request = controlPlane.requests().back();
        EXPECT_EQ(request.target, "/tolvan-remote/hosts/enroll") << row.name;
        EXPECT_EQ(request.body, row.body) << row.name;
        EXPECT_EQ(request.header("X-Account-Token"), "token-of-user-a") << row.name;
    }

    // Replaces the item that the loop's enrolment saved, so the bind must carry this credential.
    store(kScopedAccount, kScoped);
    state().installation.set(std::nullopt);
    ensure();
    EXPECT_EQ(controlPlane.requests().back().header("Authorization"), "Bearer scoped-credential");

    state().installation.set(std::nullopt);
    // The scoped item is still there, but the locked read keeps it out of reach and leads to
    // recovery with the agent's key.
    keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::interactionNotAllowed);
    hostServices.setAgentRunning(true);
    hostServices.setHostRecoveryKey("recovery-key-1");
    ensure();
    EXPECT_EQ(controlPlane.requests().back().header("X-Host-Recovery-Key"), "recovery-key-1");
}

// The bind comes before the copy to the scoped account and the removal of the legacy item, so a
// refusal must leave the keychain and the state untouched.
TEST_F(HostEnrolmentTest, AFailedBindLeavesBothAccountsAsTheyWere) {
    store(kLegacyAccount, kLegacy);
    controlPlane.setHandler([](const http::CapturedRequest &) {
        return ScriptedResponse::json(403, R"({"reason":"Device belongs to a different account."})");
    });
    try {
        ensure();
        ADD_FAILURE() << "the bind failed";
    } catch (const protocol::ControlPlaneClientError &e) {
        EXPECT_EQ(e.statusCode(), 403);
        EXPECT_EQ(e.reason(), "Device belongs to a different account.");
    }
    EXPECT_EQ(stored(kLegacyAccount), kLegacy);
    EXPECT_FALSE(stored(kScopedAccount));
    EXPECT_FALSE(state().installation.value());
}

TEST_F(HostEnrolmentTest, KeychainFailuresOtherThanALockAndFailedSavesAreThrownUnchanged) {
    struct Row {
        const char *name;
        InMemoryKeychain::Call call;
        std::int32_t status;
        QString operation;
        std::vector<std::string> requests;
    } rows[] = {
        {"read with another status", InMemoryKeychain::Call::Read, status::ioError, "read", {}},
        // A locked keychain lets the recovery through, then refuses its save too.
        {"save after recovery", InMemoryKeychain::Call::Update, status::interactionNotAllowed, "update", {kRecover}},
    };
    // Recovery is possible in both rows, so the ioError row shows that this status does not lead
    // to it: 0 requests there, 1 in the other row.
    hostServices.setAgentRunning(true);
    hostServices.setHostRecoveryKey("recovery-key-1");
    for (const auto &row : rows) {
        // The save is reached only through a recovery, and that needs a locked read first. The
        // update failure queued below then meets the save of the recovered identity.
        if (row.call == InMemoryKeychain::Call::Update) {
            keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::interactionNotAllowed);
        }
        keychain.failNext(row.call, KeychainPlace::Primary, row.status);
        // Requests add up over the rows, so the count is taken as a difference.
        const auto before = controlPlane.requests().size();
        try {
            ensure();
            ADD_FAILURE() << row.name;
        } catch (const account::CredentialStoreError &e) {
            EXPECT_EQ(e.status(), row.status) << row.name;
            EXPECT_EQ(e.operation(), row.operation) << row.name;
        }
        EXPECT_EQ(controlPlane.requests().size() - before, row.requests.size()) << row.name;
        // An identity that could not be saved must not stay in memory either.
        EXPECT_FALSE(state().installation.value()) << row.name;
    }
}

TEST_F(HostEnrolmentTest, NobodySignedInFailsBeforeTheKeychainIsRead) {
    state().authenticatedUserID.reset();
    // This failure is a probe: a keychain read would use it up and raise a different error from
    // the one caught below.
    keychain.failNext(InMemoryKeychain::Call::Read, KeychainPlace::Primary, status::ioError);
    try {
        ensure();
        ADD_FAILURE() << "enrolment went on without a user";
    } catch (const protocol::ControlPlaneClientError &e) {
        EXPECT_EQ(e.errorCase(), protocol::ControlPlaneClientError::Case::invalidConfiguration);
        EXPECT_EQ(e.userText(), "The remote service is not configured in this build.");
    }
    // Reading here takes the probe out, which proves that it had not been used before.
    EXPECT_EQ(keychain.read(KeychainPlace::Primary, account::kCredentialService, kScopedAccount).status,
              status::ioError)
        << "the injected failure is still there: nothing was read";
}

struct LateResultCase {
    const char *name;
    bool stop;  // else the signed-in user changes
};

class LateEnrolmentResult : public HostEnrolmentTest, public ::testing::WithParamInterface<LateResultCase> {};

// The answer arrives after the run was stopped or the user changed. Either way the task must end
// as cancelled and leave the state without an installation.
TEST_P(LateEnrolmentResult, StaysTheAskingUsersAndNeverTheNewRunsInstallation) {
    // The server runs on the fixture's manual clock, so the answer waits until the test advances
    // it by 1s.
    controlPlane.setHandler(
        [](const http::CapturedRequest &) { return ScriptedResponse::json(200, json(kEnrolled)).after(1s); });
    std::stop_source stop;
    auto enrolling = host().ensureHostInstallation(stop.get_token(), host().localControlPlane());
    // The request must be out before the stop or the change of user, or the result would not be a
    // late one.
    async::runUntil([&] { return controlPlane.requests().size() == 1; });
    if (GetParam().stop) {
        stop.request_stop();
    } else {
        state().authenticatedUserID = "user-b";
    }
    // The answer falls due only now, after the change.
    clock.advance(1s);
    EXPECT_THROW(async::runTask(std::move(enrolling)), async::Cancelled);
    EXPECT_FALSE(state().installation.value());
    EXPECT_FALSE(state().localHostDeviceID.value());
    if (!GetParam().stop) {
        EXPECT_EQ(stored(kScopedAccount), kEnrolled) << "kept for user A's next sign-in";
    }
    // The credential was issued to user A, so it must not be filed under the account of the user
    // who is signed in when it arrives.
    EXPECT_FALSE(stored("host-installation:user-b"));
}

INSTANTIATE_TEST_SUITE_P(Enrolment, LateEnrolmentResult,
                         ::testing::Values(LateResultCase{"Cancelled", true}, LateResultCase{"UserChanged", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::host::testing
