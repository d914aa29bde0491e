// The client against tolvan-cloud's realtime database, a real process on loopback.
#include "realtimedb/RestRealtimeDatabase.h"

#include "TokenSigner.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "log/testing/CapturingLogSink.h"
#include "testing/LocalCloud.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/DirectSignalStore.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::realtimedb {
namespace {

using namespace std::chrono_literals;
using cloud::LocalCloud;

constexpr const char *kDocument = "0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f";
constexpr const char *kCandidate = "7c1d9e2f-3a4b-4c5d-8e6f-0a1b2c3d4e5f";

// ID tokens of one user, signed with the cloud's own key.
struct Tokens {
    const cloud::TokenSigner &keys;
    const LocalCloud &cloud;
    std::string uid;
    qint64 expiresIn = 3600;  // of the first token; refreshed ones last an hour
    int calls = 0;
    int refreshes = 0;

    QString mint(qint64 lifetime) const {
        const auto now = QDateTime::currentSecsSinceEpoch();
        return QString::fromUtf8(keys.sign({{"iss", cloud.issuer().toStdString()},
                                            {"aud", cloud.audience().toStdString()},
                                            {"sub", uid},
                                            {"user_id", uid},
                                            {"iat", now - 4000},
                                            {"exp", now + lifetime},
                                            {"email_verified", true}}));
    }
    RestRealtimeDatabase::TokenSource source() {
        return [this](std::stop_token, bool refresh) -> QCoro::Task<QString> {
            ++calls;
            if (refresh) ++refreshes;
            co_return mint(refresh || calls > 1 ? 3600 : expiresIn);
        };
    }
};

class RealtimeDatabaseAgainstCloud : public ::testing::Test {
protected:
    QTemporaryDir dir;
    LocalCloud cloud{dir.path(), "https://127.0.0.1/identity/test-project", "test-project",
                     {"--realtimedb-fault-switches"}};
    cloud::TokenSigner keys{dir.path()};
    async::ManualClock clock;
    http::NetworkHttpClient http{clock, {cloud.caCertificate()}};
    Tokens alice{keys, cloud, "alice"};

    std::unique_ptr<RestRealtimeDatabase> databaseOf(Tokens &tokens) {
        return std::make_unique<RestRealtimeDatabase>(cloud.realtimeDatabaseUrl(), http, clock, tokens.source(),
                                                      QList<QSslCertificate>{cloud.caCertificate()});
    }
    // The error a write ends with; none on success.
    std::exception_ptr awaitWrite(const std::function<void(RealtimeDatabase::Completion)> &start) {
        bool done = false;
        std::exception_ptr error;
        start([&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        async::runUntil([&] { return done; });
        return error;
    }
    void writeThatNeverCompletes(RealtimeDatabase &db);
    void fault(const std::string &body) {
        http::HttpRequest request;
        request.method = "POST";
        request.url = cloud.baseUrl() + "/realtimedb-faults";
        request.body = QByteArray::fromStdString(body);
        ASSERT_EQ(async::runTask(http.send(request, {})).status, 200) << body;
    }
};

std::pair<int, std::string> refusalOf(std::exception_ptr error) {
    if (!error) return {0, ""};
    try {
        std::rethrow_exception(error);
    } catch (const RealtimeDatabaseError &e) {
        return {e.status(), e.what()};
    } catch (const std::exception &e) {
        return {-1, e.what()};
    }
}

const std::string kDocPath = std::string("directSessions/alice/") + kDocument;

// A signalling document of `fields`, with the expiry a minute from now (on the cloud's clock) that
// the rules want of every document.
Value signal(Value fields) {
    fields["expiresAt"] = double(QDateTime::currentMSecsSinceEpoch() + 60'000);
    return fields;
}

TEST_F(RealtimeDatabaseAgainstCloud, WritesAndObserversMeetThroughTheService) {
    auto db = databaseOf(alice);
    std::vector<Value> documents;
    std::vector<Value> users;
    db->observeValue(kDocPath, [&](const Value &v) { documents.push_back(v); });
    const auto usersHandle = db->observeValue("directSessions/alice", [&](const Value &v) { users.push_back(v); });
    async::runUntil([&] { return documents.size() == 1 && users.size() == 1; });
    EXPECT_TRUE(documents[0].is_null());

    const Value created = signal({{"offer", "v=0"},     {"answer", ""},
                                  {"state", "offered"}, {"schemaVersion", 1},
                                  {"createdAt", 1700000000000.0}, {"controllerCandidates", Value::object()}});
    EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, created, done); }));
    async::runUntil([&] { return documents.size() == 2 && users.size() == 2; });
    EXPECT_EQ(documents[1]["state"], "offered");
    EXPECT_TRUE(documents[1]["schemaVersion"].is_number_integer());
    EXPECT_TRUE(documents[1]["createdAt"].is_number_float());
    EXPECT_FALSE(documents[1].contains("controllerCandidates"));  // an empty object is no value

    const Value update{{"state", "answered"},
                       {"answer", "v=0 answer"},
                       {std::string("hostCandidates/") + kCandidate, {{"sdp", "candidate:1"}, {"mid", "0"}, {"line", 0}}}};
    EXPECT_FALSE(awaitWrite([&](auto done) { db->updateChildren(kDocPath, update, done); }));
    async::runUntil([&] { return documents.size() == 3 && users.size() == 3; });
    EXPECT_EQ(documents[2]["offer"], "v=0");
    EXPECT_EQ(documents[2]["state"], "answered");
    EXPECT_EQ(documents[2]["hostCandidates"][kCandidate]["line"], 0);
    EXPECT_EQ(users[2][kDocument], documents[2]);

    EXPECT_FALSE(awaitWrite([&](auto done) { db->removeValue(kDocPath, done); }));
    async::runUntil([&] { return documents.size() == 4 && users.size() == 4; });
    EXPECT_TRUE(documents[3].is_null());
    EXPECT_TRUE(users[3].is_null());

    // A removed observer hears nothing more; the other one goes on.
    db->removeObserver(usersHandle);
    EXPECT_EQ(db->openStreams(), 1u);
    EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, signal({{"state", "offered"}}), done); }));
    async::runUntil([&] { return documents.size() == 5; });
    EXPECT_EQ(users.size(), 4u);
}

TEST_F(RealtimeDatabaseAgainstCloud, TheRulesRefuseWhatIsNotTheUsersOwnSignalling) {
    auto db = databaseOf(alice);
    const Value document = signal({{"state", "offered"}});
    const struct {
        const char *what;
        std::string path;
        Value value;
    } cases[] = {
        {"a document without an expiry", kDocPath, Value{{"state", "offered"}}},
        {"another user's tree", std::string("directSessions/bob/") + kDocument, document},
        {"outside the signalling tree", "elsewhere/alice", document},
        {"a document id that is no UUID", "directSessions/alice/not-a-uuid", document},
        {"an upper-case id", "directSessions/alice/0F8E2D4C-6B1A-4C3E-9F7D-5A2B1C0E9D8F", document},
        {"a candidate key that is no UUID", kDocPath, signal({{"hostCandidates", {{"k1", {{"sdp", "x"}}}}}})},
        {"a document too deep", kDocPath, signal({{"a", {{"b", {{"c", {{"d", 1}}}}}}}})},
        {"a document too large", kDocPath, signal({{"offer", std::string(70 * 1024, 'x')}})},
    };
    for (const auto &c : cases) {
        const auto [status, text] = refusalOf(awaitWrite([&](auto done) { db->setValue(c.path, c.value, done); }));
        EXPECT_EQ(status, 401) << c.what;
        EXPECT_EQ(text, "Permission denied") << c.what;
    }
    EXPECT_EQ(alice.refreshes, 0) << "a refusal by the rules is no reason for a new token";

    RestRealtimeDatabase anonymousDatabase(
        cloud.realtimeDatabaseUrl(), http, clock, [](std::stop_token, bool) -> QCoro::Task<QString> { co_return {}; },
        {cloud.caCertificate()});
    auto *anonymous = &anonymousDatabase;
    EXPECT_EQ(refusalOf(awaitWrite([&](auto done) { anonymous->setValue(kDocPath, document, done); })),
              std::pair(401, std::string("Permission denied")));

    // Observing another user's tree ends without a snapshot.
    std::vector<Value> seen;
    db->observeValue("directSessions/bob", [&](const Value &v) { seen.push_back(v); });
    db->observeValue(kDocPath, [&](const Value &v) { seen.push_back(v); });
    async::runUntil([&] { return seen.size() == 1 && db->openStreams() == 1; });
    EXPECT_TRUE(seen[0].is_null());
}

TEST_F(RealtimeDatabaseAgainstCloud, AnExpiredTokenIsRefreshedOnce) {
    alice.expiresIn = -60;
    auto db = databaseOf(alice);
    EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, signal({{"state", "offered"}}), done); }));
    EXPECT_EQ(alice.refreshes, 1);

    // A user whose every token has expired is refused with the service's own text.
    struct Expired {
        Tokens tokens;
    } expired{{keys, cloud, "alice"}};
    RestRealtimeDatabase stale(cloud.realtimeDatabaseUrl(), http, clock,
                               [&](std::stop_token, bool) -> QCoro::Task<QString> { co_return expired.tokens.mint(-60); },
                               {cloud.caCertificate()});
    EXPECT_EQ(refusalOf(awaitWrite([&](auto done) { stale.setValue(kDocPath, {{"state", "x"}}, done); })),
              std::pair(401, std::string("Auth token is expired")));
    RestRealtimeDatabase forged(cloud.realtimeDatabaseUrl(), http, clock,
                                [](std::stop_token, bool) -> QCoro::Task<QString> { co_return QStringLiteral("a.b.c"); },
                                {cloud.caCertificate()});
    EXPECT_EQ(refusalOf(awaitWrite([&](auto done) { forged.setValue(kDocPath, {{"state", "x"}}, done); })),
              std::pair(401, std::string("Could not parse auth token.")));
}

TEST_F(RealtimeDatabaseAgainstCloud, AnObserverWhoseRefreshedTokenIsRefusedEnds) {
    log::CapturingLogSink log;
    int requests = 0;
    RestRealtimeDatabase stale(
        cloud.realtimeDatabaseUrl(), http, clock,
        [&](std::stop_token, bool) -> QCoro::Task<QString> {
            ++requests;
            co_return alice.mint(-60);
        },
        {cloud.caCertificate()});
    bool delivered = false;
    stale.observeValue(kDocPath, [&](const Value &) { delivered = true; });
    ASSERT_TRUE(async::eventually([&] { return log.contains("DirectPeer", "observer ended"); }, 5s))
        << "the observer did not end; token requests so far: " << requests;
    EXPECT_EQ(requests, 2) << "the first token and one refreshed token";
    EXPECT_EQ(stale.openStreams(), 0u);
    EXPECT_FALSE(delivered);
}

// The largest tree the rules let a user keep comes as one snapshot, and takes no more documents.
TEST_F(RealtimeDatabaseAgainstCloud, AFullTreeArrivesInOneSnapshotAndTakesNoMore) {
    auto db = databaseOf(alice);
    constexpr int kDocuments = 64;
    for (int i = 0; i < kDocuments; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "0f8e2d4c-6b1a-4c3e-9f7d-%012x", i);
        const Value document = signal({{"offer", std::string(64 * 1024 - 50, 'x')}});
        ASSERT_FALSE(awaitWrite([&](auto done) { db->setValue(std::string("directSessions/alice/") + id, document, done); }))
            << "document " << i;
    }
    std::optional<Value> snapshot;
    db->observeValue("directSessions/alice", [&](const Value &v) { snapshot = v; });
    ASSERT_TRUE(async::eventually([&] { return snapshot.has_value(); }, 10s)) << "no snapshot of the full tree";
    EXPECT_EQ(snapshot->size(), std::size_t(kDocuments));

    // Refused with the text a direct connection shows when its signalling cannot be written.
    const auto [status, text] =
        refusalOf(awaitWrite([&](auto done) { db->setValue(kDocPath, signal({{"state", "offered"}}), done); }));
    EXPECT_EQ(text, tunnel::DirectPeerTunnelError::textOf(tunnel::DirectPeerTunnelError::Case::connectionTimedOut));
    EXPECT_EQ(alice.refreshes, 0);
}

TEST_F(RealtimeDatabaseAgainstCloud, ADroppedStreamComesBackWithAFreshToken) {
    auto db = databaseOf(alice);
    std::vector<Value> seen;
    db->observeValue(kDocPath, [&](const Value &v) { seen.push_back(v); });
    async::runUntil([&] { return seen.size() == 1 && db->openStreams() == 1; });
    const int tokensBefore = alice.calls;

    fault(R"({"mode":"drop-streams"})");
    async::runUntil([&] { return db->openStreams() == 0; });
    clock.advance(RestRealtimeDatabase::kReconnectDelay);
    async::runUntil([&] { return db->openStreams() == 1; });
    EXPECT_EQ(alice.calls, tokensBefore + 1);

    // A change made while nobody listened arrives with the new stream's first snapshot.
    EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, signal({{"state", "offered"}}), done); }));
    async::runUntil([&] { return seen.size() == 2; });
    EXPECT_EQ(seen[1]["state"], "offered");
}

TEST_F(RealtimeDatabaseAgainstCloud, AStreamEndsWithItsTokenAndResumesWithARefreshedOne) {
    alice.expiresIn = 1;
    auto db = databaseOf(alice);
    std::vector<Value> seen;
    db->observeValue(kDocPath, [&](const Value &v) { seen.push_back(v); });
    async::runUntil([&] { return seen.size() == 1; });
    // The service sends auth_revoked when the first token expires; the client comes back with a
    // refreshed one at once.
    async::runUntil([&] { return alice.refreshes == 1 && db->openStreams() == 1; });
    EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, signal({{"state", "answered"}}), done); }));
    async::runUntil([&] { return seen.size() == 2; });
}

TEST_F(RealtimeDatabaseAgainstCloud, TheStoresWriteLimitHoldsAgainstAWriteThatNeverCompletes) {
    fault(R"({"mode":"hold"})");
    {
        auto db = databaseOf(alice);
        writeThatNeverCompletes(*db);
    }
    clock.drain();  // the held request unwinds while its HTTP client still exists
    fault(R"({"mode":"none"})");
}

void RealtimeDatabaseAgainstCloud::writeThatNeverCompletes(RealtimeDatabase &db) {
    tunnel::DirectSignalStore store(db, clock, "alice");
    bool done = false;
    std::exception_ptr error;
    const Value fields{{"state", "offered"}};
    const auto body = [&]() -> QCoro::Task<> {
        try {
            co_await store.setValue({}, fields, kDocument);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = body();
    clock.advance(tunnel::DirectSignalStore::kWriteLimit);
    async::runUntil([&] { return done; });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const tunnel::DirectPeerTunnelError &e) {
        EXPECT_EQ(e.errorCase(), tunnel::DirectPeerTunnelError::Case::signalWriteTimedOut);
    }
}

TEST_F(RealtimeDatabaseAgainstCloud, OpenStreamsAreBoundedPerUser) {
    constexpr std::size_t kPerUser = 16;  // the service's bound
    // One client each: a client's streams share its connections to the host, at most six.
    std::vector<std::unique_ptr<RestRealtimeDatabase>> clients;
    std::size_t snapshots = 0;
    for (std::size_t i = 0; i <= kPerUser; ++i) {
        clients.push_back(databaseOf(alice));
        clients.back()->observeValue(kDocPath, [&](const Value &) { ++snapshots; });
    }
    const auto open = [&] {
        std::size_t n = 0;
        for (const auto &c : clients) n += c->openStreams();
        return n;
    };
    ASSERT_EQ(open(), kPerUser + 1);
    async::runUntil([&] { return open() == kPerUser && snapshots == kPerUser; });

    // Another user's streams are not counted against this one's.
    Tokens bob{keys, cloud, "bob"};
    auto bobs = databaseOf(bob);
    bool seen = false;
    bobs->observeValue("directSessions/bob", [&](const Value &) { seen = true; });
    async::runUntil([&] { return seen; });
}

TEST_F(RealtimeDatabaseAgainstCloud, TheTreeOutlivesARestart) {
    const Value written = signal({{"n", 1}, {"f", 2.5}});
    {
        auto db = databaseOf(alice);
        EXPECT_FALSE(awaitWrite([&](auto done) { db->setValue(kDocPath, written, done); }));
    }
    cloud.restart();
    http::NetworkHttpClient fresh(clock, {cloud.caCertificate()});
    RestRealtimeDatabase db(cloud.realtimeDatabaseUrl(), fresh, clock, alice.source(), {cloud.caCertificate()});
    std::vector<Value> seen;
    db.observeValue(kDocPath, [&](const Value &v) { seen.push_back(v); });
    async::runUntil([&] { return seen.size() == 1; });
    EXPECT_EQ(seen[0], written);
    EXPECT_TRUE(seen[0]["n"].is_number_integer());
}

}  // namespace
}  // namespace tolvan::realtimedb
