// Connection records of verified sessions, and when the history import starts and how it ends.
#include "HostFixture.h"
#include "PairingService.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using protocol::ControllerDeviceFamily;
using protocol::Uuid;

// Checks when a verified controller session is posted to the account service, and how older
// history is read from the control plane page by page and uploaded there. A record needs hosting,
// enrolment, a session and a screen receipt, which the fixtures set up in that order. Its outcome
// is kept in the shared host state as the last published key or a retry time. The import runs as a
// task held in that state, so the tests wait until the task is gone and then look at the requests,
// the log and the marker in the defaults.
const Uuid kSession = *Uuid::parse("5E551000-0000-4000-8000-000000000001");
const Uuid kClient = *Uuid::parse("C11E0000-0000-4000-8000-000000000001");
// The account service's paths carry the host ID in lower case, whereas the control plane's history
// path further down uses toString(). The closing slash lets tests append the rest of the path.
const std::string kHostPath = "/tolvanRemoteAccess/v1/me/hosts/" + kHostA.toLowerString() + "/";

class ControllerRecordsTest : public HostFixture {
protected:
    // Enrolment comes after startHosting, because a start for a new user drops the installation.
    // The screen receipt is left out, so a test has to add it before a record can be made.
    ControllerRecordsTest() {
        startHosting("user-a");
        enrol(kInstallationA);
        beginSession(kSession, kClient, "Ada's iPhone", ControllerDeviceFamily::iPhone);
    }
    // As a member it is set up before the constructor's body runs, and so before startHosting
    // sends the first request to the account service.
    PairingService service{accountService, kHostPath};

    void receiveScreenReceipt() { session->record().controllerReceivesScreen = true; }
    void record() { async::runTask(host().recordVerifiedControllerSession({})); }
    int records() const { return service.count("POST connections"); }
};

TEST_F(ControllerRecordsTest, NothingIsRecordedUntilEverythingIsKnown) {
    // Each row starts from a state that would be recorded and takes away a single condition, so a
    // record in one row points to the condition that is not checked.
    struct Row {
        const char *name;
        std::function<void(HostAppState &, RecordingHostSession::Record &)> undo;
    } rows[] = {
        {"no screen receipt yet", [](HostAppState &, auto &s) { s.controllerReceivesScreen = false; }},
        {"no session", [](HostAppState &, auto &s) { s.activeSessionId.reset(); }},
        {"no controller listed", [](HostAppState &, auto &s) { s.connectedDevices.clear(); }},
        {"a controller without a device id",
         [](HostAppState &, auto &s) {
             s.connectedDevices = {{kSession, std::nullopt, "Phone", ControllerDeviceFamily::iPhone}};
         }},
        {"before enrolment", [](HostAppState &h, auto &) { h.installation.set(std::nullopt); }},
        {"signed out", [](HostAppState &h, auto &) { h.authenticatedUserID.reset(); }},
    };
    // The state is built anew for each row, since the row before has removed part of it. The count
    // of records runs on over the rows and must stay 0.
    for (const auto &row : rows) {
        startHosting("user-a");
        enrol(kInstallationA);
        beginSession(kSession, kClient);
        receiveScreenReceipt();
        row.undo(state(), session->record());
        record();
        EXPECT_EQ(records(), 0) << row.name;
        // A skipped record sets no retry time either. If it did, the first record after the
        // missing piece arrives would be held back.
        EXPECT_FALSE(state().nextHistoryRetryAt) << row.name;
    }
}

TEST_F(ControllerRecordsTest, TheFirstControllerIsRecordedOncePerKey) {
    session->record().connectedDevices =
        std::vector<ConnectedHostDevice>{{kSession, kClient, "Ada's iPad", ControllerDeviceFamily::iPad},
                                         {kSession, Uuid::random(), "Bob's iPhone", ControllerDeviceFamily::iPhone}};
    receiveScreenReceipt();
    // Receipts keep coming during a session. The first one publishes the key, and the other nine
    // find it unchanged and send nothing.
    for (int receipt = 0; receipt < 10; ++receipt) record();
    ASSERT_EQ(records(), 1);
    const auto body = requestsTo(accountService, QByteArray::fromStdString(kHostPath + "connections")).front().body;
    // The body is compared as text, so the order of the fields counts. Its IDs are in lower case,
    // while the key checked next is built from toString().
    EXPECT_EQ(body, QByteArray::fromStdString(R"({"hostCredential":"credential-a","deviceId":")" + kClient.toLowerString() +
                                              R"(","sessionId":")" + kSession.toLowerString() +
                                              R"(","kind":"ipad","displayName":"Ada's iPad"})"));
    EXPECT_EQ(state().lastPublishedHistoryKey,
              kSession.toString() + ":" + kClient.toString() + ":ipad:Ada's iPad");
    EXPECT_FALSE(state().nextHistoryRetryAt);

    // The controller's profile changes the record's content: a new key, a new record.
    session->record().connectedDevices =
        std::vector<ConnectedHostDevice>{{kSession, kClient, "Ada's iPad", ControllerDeviceFamily::unknown}};
    // The key contains the kind, so going from ipad to unknown makes a new key even though
    // session, device and name are the same.
    record();
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(requestsTo(accountService, QByteArray::fromStdString(kHostPath + "connections")).back().body.contains(
        R"("kind":"unknown")"));
}

// These words go into the request body and into the key. Changing one would also make a session
// that is already recorded look new.
TEST(ControllerRecordKind, IsTheServicesWordNotTheFamilysRawValue) {
    EXPECT_EQ(ControllerRecords::kindOf(ControllerDeviceFamily::iPhone), "iphone");
    EXPECT_EQ(ControllerRecords::kindOf(ControllerDeviceFamily::iPad), "ipad");
    EXPECT_EQ(ControllerRecords::kindOf(ControllerDeviceFamily::mac), "mac");
    EXPECT_EQ(ControllerRecords::kindOf(ControllerDeviceFamily::unknown), "unknown");
}

// A failure sets a retry time that applies to every key, so a changed controller does not get
// round it.
TEST_F(ControllerRecordsTest, AFailedRecordHoldsBackEveryRecordForAMinute) {
    service.answers.emplace("POST connections", ScriptedResponse::json(403, R"({"reason":"Not your Mac."})"));
    receiveScreenReceipt();
    record();
    EXPECT_EQ(logs.messages("HostInventory"),
              std::vector<QString>{"Could not record a verified controller session: Not your Mac."});
    service.answers.clear();
    clock.advance(30s);
    // The new family gives a key that was never tried. At 30 s it is still held back, which shows
    // that the hold does not depend on the key.
    session->record().connectedDevices =
        std::vector<ConnectedHostDevice>{{kSession, kClient, "Ada's iPhone", ControllerDeviceFamily::unknown}};
    record();
    EXPECT_EQ(records(), 1) << "whatever the key";
    // Makes 61 s since the failure, just past the minute.
    clock.advance(31s);
    record();
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(state().lastPublishedHistoryKey);
}

TEST_F(ControllerRecordsTest, ARecordAcceptedAfterTheUserChangedCountsForNothing) {
    service.answers.emplace("POST connections", ScriptedResponse::json(201, "{}").after(1s));
    receiveScreenReceipt();
    auto recording = host().recordVerifiedControllerSession({});
    async::runUntil([&] { return records() == 1; });
    // The hold is read while the request is still unanswered: it is set before the reply is known,
    // and an accepted record clears it.
    const auto hold = state().nextHistoryRetryAt;
    // The user is changed directly and not through startHosting, which could reset the very fields
    // that are checked below.
    state().authenticatedUserID = "user-b";
    clock.advance(1s);
    async::runTask(std::move(recording));
    EXPECT_FALSE(state().lastPublishedHistoryKey);
    EXPECT_EQ(state().nextHistoryRetryAt, hold) << "the hold stays";
}

// The history import's start conditions and its failures; its pages against the real account
// service are in the integration test.
class LegacyImportTest : public ControllerRecordsTest {
protected:
    // Builds one history page. page({1, 2}, 7) lists two sessions created at 1700000000001 and
    // 1700000000002 and names 7 as the next cursor. Without a next cursor the field is left out,
    // which makes it the last page.
    static QByteArray page(std::vector<int> cursors, std::optional<int> next) {
        std::string sessions;
        for (const int cursor : cursors) {
            if (!sessions.empty()) sessions += ",";
            sessions += R"({"cursor":)" + std::to_string(cursor) + R"(,"sessionId":")" + Uuid::random().toLowerString() +
                        R"(","deviceId":")" + kClient.toLowerString() + R"(","displayName":"Phone","createdAtMs":)" +
                        std::to_string(1700000000000 + cursor) + "}";
        }
        std::string body = R"({"sessions":[)" + sessions + "]";
        if (next) body += R"(,"nextCursor":)" + std::to_string(*next);
        return QByteArray::fromStdString(body + "}");
    }
    void import() { host().importLegacyHistoryIfNeeded("user-a", kInstallationA); }
    std::vector<std::string> pageRequests() const {
        std::vector<std::string> targets;
        for (const auto &r : controlPlane.requests()) targets.push_back(r.target.toStdString());
        return targets;
    }
    // The marker's name holds both the user and the host, so an import done for one account on
    // this Mac does not count for another.
    const QString kMarker = "tolvanRemote.legacyHistoryImported.user-a." + QString::fromStdString(kHostA.toLowerString());
    // The cursor to start from is appended to this path; a fresh import asks for 0.
    const std::string kHistory = "/tolvan-remote/hosts/" + kHostA.toString() + "/connection-history/";
};

TEST_F(LegacyImportTest, WaitsForThePairCodeAndRunsOncePerUserAndHost) {
    import();
    EXPECT_TRUE(controlPlane.requests().empty()) << "no pair code registered yet";
    EXPECT_FALSE(state().nextLegacyHistoryRetryAt);
    EXPECT_FALSE(state().legacyHistoryTask);

    state().registeredPairCode = "PAIR-1";
    defaults.setBoolean(kMarker, true);
    import();
    EXPECT_TRUE(controlPlane.requests().empty()) << "imported before";

    defaults.setBoolean("tolvanRemote.legacyHistoryImported.user-b." + QString::fromStdString(kHostA.toLowerString()),
                        true);
    // With its own marker gone and user B's still set, the import for user A has to run.
    defaults.remove(kMarker);
    controlPlane.enqueue(ScriptedResponse::json(200, page({}, std::nullopt)));
    import();
    // The task removes itself from the state when it ends, with or without success, so an empty
    // slot is the sign to go on.
    async::runUntil([&] { return !state().legacyHistoryTask; });
    EXPECT_EQ(pageRequests(), std::vector<std::string>{kHistory + "0"}) << "another user's marker is its own";
    EXPECT_EQ(controlPlane.requests()[0].header("Authorization"), "Bearer credential-a");
    EXPECT_EQ(service.count("POST connections/import"), 0) << "an empty page is not uploaded";
    // A history with nothing in it is marked as imported too, or it would be asked for again and
    // again.
    EXPECT_EQ(defaults.boolean(kMarker), true);
    EXPECT_FALSE(state().nextLegacyHistoryRetryAt);
    EXPECT_FALSE(state().legacyHistoryTask);
}

TEST_F(LegacyImportTest, AFailedUploadIsLoggedAndTriedAgainFromTheStartAfterAnHour) {
    state().registeredPairCode = "PAIR-1";
    controlPlane.enqueue(ScriptedResponse::json(200, page({1, 2}, 7)));
    controlPlane.enqueue(ScriptedResponse::json(200, page({7}, std::nullopt)));
    service.answers.emplace("POST connections/import", ScriptedResponse::json(200, R"({"imported":2})"));
    int uploads = 0;
    accountService.setHandler([&](const http::CapturedRequest &request) {
        // Only uploads are counted, because the counter sits behind the path check. The first
        // page's upload is accepted and the second one's refused.
        if (request.target.endsWith("connections/import") && ++uploads == 2) {
            return ScriptedResponse::json(400, R"({"reason":"sessions must be a list."})");
        }
        return ScriptedResponse::json(200, R"({"imported":2})");
    });
    import();
    async::runUntil([&] { return !state().legacyHistoryTask; });
    EXPECT_EQ(pageRequests(), (std::vector<std::string>{kHistory + "0", kHistory + "7"}));
    EXPECT_EQ(logs.messages("HostInventory"),
              std::vector<QString>{"Could not import legacy controller history: sessions must be a list."});
    // The marker is written after the last page has been uploaded, so a failure halfway leaves the
    // import open.
    EXPECT_FALSE(defaults.boolean(kMarker));

    // One second short of the hour; the step after the check makes it 3600 s, at which the import
    // may run again.
    clock.advance(3599s);
    import();
    EXPECT_EQ(controlPlane.requests().size(), 2u) << "held for the hour";
    clock.advance(1s);
    // This page's upload is the third one, so the handler above accepts it. Sessions 1 and 2 are
    // sent a second time, since no cursor is kept between attempts.
    controlPlane.enqueue(ScriptedResponse::json(200, page({1, 2}, std::nullopt)));
    import();
    async::runUntil([&] { return !state().legacyHistoryTask; });
    EXPECT_EQ(pageRequests().back(), kHistory + "0") << "the next attempt starts over";
    EXPECT_EQ(defaults.boolean(kMarker), true);
}

enum class ImportEnd { signedOut, accountChangedUnnoticed, hostingStartedAnew };

std::string nameOf(ImportEnd end) {
    switch (end) {
    case ImportEnd::signedOut: return "SignedOut";
    case ImportEnd::accountChangedUnnoticed: return "AccountChangedUnnoticed";
    // The last case leaves the switch and returns below, so the function has a return on every
    // path without a default label, and a compiler can still warn about an enumerator that is not
    // handled.
    case ImportEnd::hostingStartedAnew: break;
    }
    return "HostingStartedAnew";
}

class EndedImport : public LegacyImportTest, public ::testing::WithParamInterface<ImportEnd> {};

TEST_P(EndedImport, EndsSilentlyWithoutAMarker) {
    state().registeredPairCode = "PAIR-1";
    // The page names a next cursor, so an import that kept going would ask for a second page. The
    // delay leaves time to change the account while the first one is on its way.
    controlPlane.enqueue(ScriptedResponse::json(200, page({1}, 4)).after(1s));
    import();
    async::runUntil([&] { return controlPlane.requests().size() == 1; });
    switch (GetParam()) {
    case ImportEnd::signedOut:  // as sign-out does it
        state().legacyHistoryTask->cancel();
        state().legacyHistoryTask.reset();
        // Signing out clears the user and the installation as well. The case below does just that
        // part, with the task left running, so the import has to notice the change by itself.
        [[fallthrough]];
    case ImportEnd::accountChangedUnnoticed:
        state().authenticatedUserID.reset();
        state().installation.set(std::nullopt);
        break;
    case ImportEnd::hostingStartedAnew: startHosting("user-b"); break;
    }
    clock.advance(1s);
    async::runUntil([&] { return !state().legacyHistoryTask; });
    EXPECT_EQ(controlPlane.requests().size(), 1u);
    EXPECT_EQ(service.count("POST connections/import"), 0);
    // An import that was overtaken by an account change is not a failure: nothing is logged, and
    // no marker is set.
    EXPECT_TRUE(logs.messages("HostInventory").empty());
    EXPECT_FALSE(defaults.boolean(kMarker));
}

INSTANTIATE_TEST_SUITE_P(Records, EndedImport,
                         ::testing::Values(ImportEnd::signedOut, ImportEnd::accountChangedUnnoticed,
                                           ImportEnd::hostingStartedAnew),
                         [](const auto &info) { return nameOf(info.param); });

}  // namespace
}  // namespace tolvan::host::testing
