#include "tunnel/DirectSignalStore.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "log/testing/CapturingLogSink.h"
#include "realtimedb/testing/InMemoryRealtimeDatabase.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/ListenerStartGate.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tolvan::tunnel {
namespace {

using namespace std::chrono_literals;
using realtimedb::Value;

constexpr const char *kUser = "user-alice";
constexpr const char *kDocument = "0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f";
constexpr const char *kOther = "7c1d9e2f-3a4b-4c5d-8e6f-0a1b2c3d4e5f";

struct StoreFixture : ::testing::Test {
    async::ManualClock clock;
    realtimedb::InMemoryRealtimeDatabase database;
    DirectSignalStore store{database, clock, kUser};

    // Runs `write` to its end while virtual time moves `after` on once the write has started.
    std::exception_ptr runWrite(QCoro::Task<> write, std::chrono::milliseconds after) {
        bool done = false;
        std::exception_ptr error;
        const auto body = [&]() -> QCoro::Task<> {  // named: the coroutine reads its captures later
            try {
                co_await write;
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto runner = body();
        QCoreApplication::processEvents();
        if (!done && after > 0ms) clock.advance(after);
        async::runUntil([&] { return done; });
        return error;
    }
};

DirectPeerTunnelError::Case caseOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DirectPeerTunnelError &e) {
        return e.errorCase();
    }
}

TEST_F(StoreFixture, WritesLandAtTheDocumentsPath) {
    const Value created{{"offer", "v=0"}, {"answer", ""}, {"state", "offered"}, {"schemaVersion", 1},
                        {"createdAt", 1700000000000.25}};
    EXPECT_FALSE(runWrite(store.setValue({}, created, kDocument), 0ms));
    EXPECT_EQ(database.root()["directSessions"][kUser][kDocument], created);

    const std::string candidate = std::string("hostCandidates/") + kOther;
    EXPECT_FALSE(runWrite(store.updateValues({}, {{"state", "answered"}, {candidate, {{"sdp", "c"}, {"line", 0}}}},
                                             kDocument),
                          0ms));
    const auto &document = database.root()["directSessions"][kUser][kDocument];
    EXPECT_EQ(document["state"], "answered");
    EXPECT_EQ(document["offer"], "v=0");
    EXPECT_TRUE(document["hostCandidates"][kOther]["line"].is_number_integer());
    EXPECT_TRUE(document["createdAt"].is_number_float());

    EXPECT_FALSE(runWrite(store.removeValue({}, kDocument), 0ms));
    EXPECT_TRUE(database.root().is_null());
}

TEST_F(StoreFixture, IdsAndKeysThatAreNoLowerCaseUuidsNeverBecomePaths) {
    const Value document{{"offer", "v=0"}, {"state", "offered"}};
    ASSERT_FALSE(runWrite(store.setValue({}, document, kDocument), 0ms));
    const Value before = database.root();
    const std::string upper = "0F8E2D4C-6B1A-4C3E-9F7D-5A2B1C0E9D8F";
    const std::vector<std::pair<const char *, std::function<QCoro::Task<>()>>> cases = {
        {"upper-case id", [&] { return store.setValue({}, {{"a", 1}}, upper); }},
        {"path in the id", [&] { return store.setValue({}, {{"a", 1}}, std::string(kDocument) + "/x"); }},
        {"parent in the id", [&] { return store.removeValue({}, ".."); }},
        {"empty id", [&] { return store.removeValue({}, ""); }},
        {"candidate key no UUID",
         [&] { return store.updateValues({}, {{"hostCandidates/../../x", {{"sdp", "c"}}}}, kDocument); }},
        {"deeper key", [&] { return store.updateValues({}, {{"hostCandidates/" + std::string(kOther) + "/sdp", "c"}}, kDocument); }},
        {"other map", [&] { return store.updateValues({}, {{"offer/" + std::string(kOther), "c"}}, kDocument); }},
        {"empty key", [&] { return store.updateValues({}, {{"", {{"state", "answered"}}}}, kDocument); }},
    };
    for (const auto &[what, start] : cases) {
        const auto error = runWrite(start(), 0ms);
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(caseOf(error), DirectPeerTunnelError::Case::invalidSignal) << what;
    }
    EXPECT_EQ(database.root(), before);

    DirectSignalStore elsewhere(database, clock, "alice/../bob");
    const auto error = runWrite(elsewhere.setValue({}, {{"a", 1}}, kDocument), 0ms);
    ASSERT_TRUE(error);
    EXPECT_EQ(database.root(), before);
}

TEST_F(StoreFixture, AWriteIsAwaitedAtMostTenSeconds) {
    database.holdCompletions(true);
    const auto error = runWrite(store.setValue({}, {{"state", "offered"}}, kDocument), 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(caseOf(error), DirectPeerTunnelError::Case::signalWriteTimedOut);
    EXPECT_NE(DirectPeerTunnelError(DirectPeerTunnelError::Case::signalWriteTimedOut).userText(),
              DirectPeerTunnelError(DirectPeerTunnelError::Case::connectionTimedOut).userText());
    // The write is not withdrawn, and its completion at 12 s changes nothing.
    EXPECT_EQ(database.root()["directSessions"][kUser][kDocument]["state"], "offered");
    clock.advance(2s);
    database.releaseCompletions();
    QCoreApplication::processEvents();
}

TEST_F(StoreFixture, ACompletionJustInsideTheLimitCounts) {
    database.holdCompletions(true);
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
    auto runner = body();
    QCoreApplication::processEvents();
    clock.advance(9900ms);
    database.releaseCompletions();
    async::runUntil([&] { return done; });
    EXPECT_FALSE(error);
    clock.advance(100ms);  // the limit's own finish finds the gate spent
}

TEST_F(StoreFixture, TheDatabasesErrorReachesTheCaller) {
    database.refuseNextWrite(std::make_exception_ptr(realtimedb::RealtimeDatabaseError(401, "Permission denied")));
    const auto error = runWrite(store.setValue({}, {{"state", "offered"}}, kDocument), 0ms);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const realtimedb::RealtimeDatabaseError &e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_STREQ(e.what(), "Permission denied");
    }
}

TEST(DirectSignalStoreSnapshots, MalformedChildrenAreSkippedNotTheWholeSnapshot) {
    log::CapturingLogSink logs;
    struct Case {
        const char *what;
        const char *snapshot;  // with A and B for two document ids
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"absent", "null", {}},
        {"text", R"("x")", {}},
        {"two documents", R"({"A":{"state":"offered"},"B":{"state":"answered"}})", {kDocument, kOther}},
        {"one text child", R"({"A":{"state":"offered"},"B":"broken"})", {kDocument}},
        {"one list child", R"({"A":[1,2],"B":{"state":"x"}})", {kOther}},
        {"id no UUID", R"({"not-a-uuid":{"state":"offered"},"B":{"state":"x"}})", {kOther}},
        {"upper-case id", R"({"7C1D9E2F-3A4B-4C5D-8E6F-0A1B2C3D4E5F":{"state":"offered"}})", {}},
    };
    const auto snapshotOf = [](std::string text) {
        for (const auto &[mark, id] : {std::pair{"\"A\"", kDocument}, std::pair{"\"B\"", kOther}}) {
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, 3, "\"" + std::string(id) + "\"");
            }
        }
        return Value::parse(text);
    };
    for (const auto &c : cases) {
        std::vector<std::string> ids;
        for (const auto &d : DirectSignalStore::documentsOf(snapshotOf(c.snapshot))) ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    EXPECT_TRUE(logs.contains("DirectPeer", "Skipped a malformed direct signalling document"));
}

TEST_F(StoreFixture, ObserversSeeTheFirstSnapshotThenEveryChange) {
    std::vector<std::vector<DirectSignalDocument>> all;
    std::vector<std::optional<DirectSignalDocument>> one;
    const auto allHandle = store.observeDocuments([&](auto documents) { all.push_back(std::move(documents)); });
    const auto oneHandle = store.observeDocument(kDocument, [&](auto document) { one.push_back(std::move(document)); });
    async::runUntil([&] { return all.size() == 1 && one.size() == 1; });
    EXPECT_TRUE(all[0].empty());
    EXPECT_FALSE(one[0]);

    EXPECT_FALSE(runWrite(store.setValue({}, {{"state", "offered"}}, kDocument), 0ms));
    async::runUntil([&] { return all.size() == 2 && one.size() == 2; });
    ASSERT_EQ(all[1].size(), 1u);
    EXPECT_EQ(all[1][0].string("state"), "offered");
    ASSERT_TRUE(one[1]);
    EXPECT_EQ(one[1]->id, kDocument);

    EXPECT_FALSE(runWrite(store.removeValue({}, kDocument), 0ms));
    async::runUntil([&] { return one.size() == 3; });
    EXPECT_FALSE(one[2]);

    store.removeObserver(allHandle);
    store.removeObserver(oneHandle, kDocument);
    EXPECT_EQ(database.observerCount(), 0u);
}

TEST(DirectSignalDocument, FieldReaders) {
    const DirectSignalDocument document{
        kDocument,
        {{"offer", "v=0"},
         {"createdAt", 1700000000000.0},
         {"count", 3},
         {"controllerCandidates", {{kOther, {{"sdp", "a"}}}, {kDocument, {{"sdp", "b"}}}}},
         {"hostCandidates", Value::array({Value{{"sdp", "c"}}})},
         {"mixed", {{kOther, {{"sdp", "a"}}}, {kDocument, "text"}}}}};
    EXPECT_EQ(document.string("offer"), "v=0");
    EXPECT_FALSE(document.string("count"));
    EXPECT_FALSE(document.string("absent"));
    EXPECT_EQ(document.date("createdAt"), std::chrono::system_clock::time_point(1'700'000'000s));
    EXPECT_FALSE(document.date("offer"));
    EXPECT_EQ(document.candidates("controllerCandidates").size(), 2u);
    ASSERT_EQ(document.candidates("hostCandidates").size(), 1u);
    EXPECT_EQ(document.candidates("hostCandidates")[0]["sdp"], "c");
    EXPECT_TRUE(document.candidates("offer").empty());
    EXPECT_TRUE(document.candidates("mixed").empty());
    EXPECT_TRUE(document.candidates("absent").empty());
}

TEST(ListenerStartGate, ResumesOnceWhateverComesLater) {
    async::OneShot<bool> first;
    ListenerStartGate gate(first);
    gate.finish();
    gate.finish(std::make_exception_ptr(DirectPeerTunnelError(DirectPeerTunnelError::Case::connectionTimedOut)));
    EXPECT_TRUE(async::runTask(first.wait({})));

    async::OneShot<bool> second;
    ListenerStartGate failing(second);
    failing.finish(std::make_exception_ptr(DirectPeerTunnelError(DirectPeerTunnelError::Case::localProxyUnavailable)));
    failing.finish();
    EXPECT_THROW(async::runTask(second.wait({})), DirectPeerTunnelError);
}

TEST(DirectPeerTunnelError, Texts) {
    using Case = DirectPeerTunnelError::Case;
    EXPECT_EQ(DirectPeerTunnelError(Case::signedOut).userText(), "Sign in before opening a direct peer connection.");
    EXPECT_EQ(DirectPeerTunnelError(Case::peerUnavailable).userText(),
              "This Wi-Fi network could not establish a direct ICE/STUN connection to the Mac.");
    EXPECT_EQ(DirectPeerTunnelError(Case::connectionTimedOut).userText(),
              DirectPeerTunnelError(Case::peerUnavailable).userText());
    EXPECT_EQ(DirectPeerTunnelError(Case::invalidSignal).userText(), "Firebase returned an invalid direct peer signal.");
    EXPECT_TRUE(DirectPeerTunnelError(Case::signedOut) == DirectPeerTunnelError(Case::signedOut));
    EXPECT_FALSE(DirectPeerTunnelError(Case::peerUnavailable) == DirectPeerTunnelError(Case::connectionTimedOut));
}

}  // namespace
}  // namespace tolvan::tunnel
