// The connection-history import, paged from a scripted local control plane into the real
// account-service stand-in (tolvan-cloud), with its marker.
#include "HostFixture.h"

#include "CloudSettings.h"
#include "TokenSigner.h"
#include "testing/LocalCloud.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using protocol::Uuid;

// One row of history as the control plane would serve it. The time has no default, so each entry
// must set it. The name is pasted into JSON unescaped by page(), so it must hold no double quote
// or backslash.
struct Entry {
    Uuid sessionId = Uuid::random();
    std::string displayName;
    std::int64_t createdAtMs;
};

class HistoryImportIntegrationTest : public HostFixture {
protected:
    // The HTTP client, base URL and user are set before the first host() call, because the model
    // is built there. Hosting then starts for the same user before the installation is enrolled,
    // and the pair refresh comes last.
    HistoryImportIntegrationTest()
        : cloud(dir.path(), settings::kIdentityIssuer, settings::kIdentityAudience), keys(dir.path()) {
        http = std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{cloud.caCertificate()});
        accountServiceBaseURL = cloud.baseUrl().toStdString() + "/tolvanRemoteAccess";
        // These are seconds of the system clock, not of the fixture's clock. The token therefore
        // runs for 3600 s of real time, and the clock.advance() calls in the tests do not change
        // its times.
        const auto now = QDateTime::currentSecsSinceEpoch();
        user.token = keys.sign({{"iss", settings::kIdentityIssuer},
                                {"aud", settings::kIdentityAudience},
                                {"sub", "ada"},
                                {"user_id", "ada"},
                                {"iat", now},
                                {"exp", now + 3600},
                                {"email", "ada@example.com"},
                                {"email_verified", true}})
                         .toStdString();
        user.userID = "ada";
        async::runTask(host().startHosting({}, "ada"));
        enrol(kInstallationA);
        // The import waits for the pair code, which the pair refresh registers at the service.
        async::runTask(host().refreshPairState({}, true));
    }

    // Builds one page of the control plane's answer, numbering the entries upwards from
    // firstCursor. page({first, second}, 1, 10) gives the entries cursors 1 and 2 and a nextCursor
    // of 10. With no next value the field is left out entirely, which marks the last page.
    static QByteArray page(const std::vector<Entry> &entries, std::int64_t firstCursor, std::optional<int> next) {
        std::string sessions;
        auto cursor = firstCursor;
        for (const auto &e : entries) {
            if (!sessions.empty()) sessions += ",";
            sessions += R"({"cursor":)" + std::to_string(cursor++) + R"(,"sessionId":")" + e.sessionId.toString() +
                        R"(","deviceId":"C11E0000-0000-4000-8000-000000000001","displayName":")" + e.displayName +
                        R"(","createdAtMs":)" + std::to_string(e.createdAtMs) + "}";
        }
        std::string body = R"({"sessions":[)" + sessions + "]";
        if (next) body += R"(,"nextCursor":)" + std::to_string(*next);
        return QByteArray::fromStdString(body + "}");
    }
    // The import runs as a task held in the state, so the wait ends when that slot is empty again.
    // The slot is also empty if no import was started, so the tests must check the requests or
    // rows afterwards.
    void importAndWait() {
        host().importLegacyHistoryIfNeeded("ada", kInstallationA);
        async::runUntil([&] { return !state().legacyHistoryTask; });
    }
    std::vector<std::string> cursorsAsked() const {
        std::vector<std::string> cursors;
        for (const auto &r : controlPlane.requests()) {
            const auto target = r.target.toStdString();
            // The cursor is the last path segment, so a target ending in "/10" gives "10". Each
            // request the control plane got is listed, so a call of another kind would show up
            // here and fail the comparison.
            cursors.push_back(target.substr(target.rfind('/') + 1));
        }
        return cursors;
    }
    // What the account service holds for this user and host, oldest first.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> imported() const {
        std::vector<std::tuple<std::string, std::string, std::int64_t>> rows;
        sqlite3 *db = nullptr;
        const auto path = dir.filePath("account/account.sqlite").toStdString();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
            // SQLite can hand out a handle even when opening fails, so it is closed here too.
            // Closing a null handle does nothing.
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt *query = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT session_id, display_name, created_at_ms FROM connections "
                           "WHERE uid = 'ada' AND host_id = ?1 ORDER BY created_at_ms",
                           -1, &query, nullptr);
        const auto host = kHostA.toLowerString();
        // SQLite compares this text by case, so the host ID is bound in lower case.
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text(query, 1, host.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(query) == SQLITE_ROW) {
            // The column pointers are valid only until the next step, so the text is copied into
            // strings at once.
            rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(query, 0)),
                              reinterpret_cast<const char *>(sqlite3_column_text(query, 1)),
                              sqlite3_column_int64(query, 2));
        }
        // The statement must be finalized first, since sqlite3_close refuses to close a connection
        // with open statements.
        sqlite3_finalize(query);
        sqlite3_close(db);
        return rows;
    }

    const QString kMarker = "tolvanRemote.legacyHistoryImported.ada." + QString::fromStdString(kHostA.toLowerString());
    // Must stay declared before cloud and keys: both are constructed from its path, and members
    // are destroyed in reverse order, so the directory is removed last.
    QTemporaryDir dir;
    cloud::LocalCloud cloud;
    cloud::TokenSigner keys;
};

TEST_F(HistoryImportIntegrationTest, ImportsEveryPageThenSetsTheMarker) {
    ASSERT_TRUE(state().pairCode.value()) << state().pairingError.value().value_or("").toStdString();
    const Entry first{Uuid::random(), "Ada's iPhone", 1700000000000}, second{Uuid::random(), "Ada's iPad", 1700000001000},
        third{Uuid::random(), "Phone", 1700000002000};
    controlPlane.enqueue(ScriptedResponse::json(200, page({first, second}, 1, 10)));
    // An empty page that still names a next cursor must not end the import. The path is 0, then
    // 10, then 20, where the missing nextCursor ends it.
    controlPlane.enqueue(ScriptedResponse::json(200, page({}, 10, 20)));
    controlPlane.enqueue(ScriptedResponse::json(200, page({third}, 20, std::nullopt)));
    importAndWait();

    EXPECT_EQ(cursorsAsked(), (std::vector<std::string>{"0", "10", "20"}));
    EXPECT_EQ(imported(), (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                              {first.sessionId.toLowerString(), "Ada's iPhone", 1700000000000},
                              {second.sessionId.toLowerString(), "Ada's iPad", 1700000001000},
                              {third.sessionId.toLowerString(), "Phone", 1700000002000}}));
    EXPECT_EQ(defaults.boolean(kMarker), true);
    EXPECT_FALSE(state().nextLegacyHistoryRetryAt);
    EXPECT_TRUE(logs.messages("HostInventory").empty());

    // Never again for this user and host, even after the hour.
    clock.advance(3601s);
    host().importLegacyHistoryIfNeeded("ada", kInstallationA);
    // Checked straight after the call, without running any tasks, so it shows that no import was
    // even started.
    EXPECT_FALSE(state().legacyHistoryTask);
    EXPECT_EQ(controlPlane.requests().size(), 3u);
}

// The first page is asked for at cursor 0 and leads to 5, whose page leads back to 0. Since 0 was
// read before, no third request is sent, but both entries are already at the service.
TEST_F(HistoryImportIntegrationTest, ARepeatedCursorEndsTheImportAndKeepsWhatWasUploaded) {
    ASSERT_TRUE(state().pairCode.value());
    const Entry first{Uuid::random(), "Ada's iPhone", 1700000000000}, second{Uuid::random(), "Ada's iPad", 1700000001000};
    controlPlane.enqueue(ScriptedResponse::json(200, page({first}, 1, 5)));
    controlPlane.enqueue(ScriptedResponse::json(200, page({second}, 5, 0)));  // leads back to the first page
    importAndWait();

    EXPECT_EQ(cursorsAsked(), (std::vector<std::string>{"0", "5"}));
    EXPECT_EQ(imported().size(), 2u);
    EXPECT_EQ(logs.messages("HostInventory"),
              std::vector<QString>{"Stopped the legacy controller history import at cursor 0, which was read already"});
    // The marker is an optional, so this passes only if nothing was stored; a stored false would
    // fail.
    EXPECT_FALSE(defaults.boolean(kMarker)) << "unfinished: tried again after the hold";
    ASSERT_TRUE(state().nextLegacyHistoryRetryAt);

    // An hour later the control plane has mended its pages: the import starts over and ends.
    clock.advance(3600s);
    controlPlane.enqueue(ScriptedResponse::json(200, page({first, second}, 1, std::nullopt)));
    importAndWait();
    // The request list covers both runs: "0" and "5" belong to the first, the last "0" to the
    // second.
    EXPECT_EQ(cursorsAsked(), (std::vector<std::string>{"0", "5", "0"}));
    EXPECT_EQ(imported().size(), 2u) << "entries the service holds are kept once";
    EXPECT_EQ(defaults.boolean(kMarker), true);
}

}  // namespace
}  // namespace tolvan::host::testing
