/*
 * Checks what RemoteAccountInventory sends and how it reads the answers, by running it through a
 * NetworkHttpClient against a scripted server. Tests queue the answers, start a call and then
 * inspect the requests the server recorded. Client, server and inventory share one manual clock,
 * so time-outs and retry pauses pass only when a test moves it. A call runs as soon as it is made,
 * which lets a test wait for its request and move time before collecting the result with runTask
 * or failure.
 */
#include "account/RemoteAccountInventory.h"
#include "FakeAccountUser.h"
#include "RecordingClock.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/HttpError.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"

#include <gtest/gtest.h>

namespace tolvan::account {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using async::runUntil;
using http::ScriptedResponse;
using protocol::Uuid;
using Case = RemoteAccountInventoryError::Case;

// Parsed from upper case, while kHostPath spells the same id in lower case, so a path matches only
// if the inventory writes ids in lower case.
const Uuid kHost = *Uuid::parse("ABCDEF00-1111-4222-8333-444455556666");
const Uuid kOther = *Uuid::parse("FEDCBA00-1111-4222-8333-444455556666");
constexpr char kHostPath[] = "/tolvanRemoteAccess/v1/me/hosts/abcdef00-1111-4222-8333-444455556666/";

// The members depend on their order: server and client take the clock, and the inventory takes the
// client, the server's base URL, the user and the clock.
class RemoteAccountInventoryTest : public testing::Test {
protected:
    RecordingClock clock;
    http::HttpTestServer server{clock.manual};
    std::shared_ptr<http::NetworkHttpClient> session = std::make_shared<http::NetworkHttpClient>(clock);
    FakeAccountUser user;
    RemoteAccountInventory inventory{session, server.baseUrl().toStdString() + "/tolvanRemoteAccess", user, clock};

    // Hands back the error the task must end with. Another kind of exception passes through to the
    // test. A task that succeeds is recorded as a failure, and the signedOut value only lets the
    // caller go on.
    template <class T>
    RemoteAccountInventoryError failure(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const RemoteAccountInventoryError &e) {
            return e;
        }
        ADD_FAILURE() << "no RemoteAccountInventoryError";
        return RemoteAccountInventoryError::signedOut();
    }
    // Moves the clock through the retry pauses of `task`, checking that no retry comes early.
    template <class T>
    QCoro::Task<T> withPauses(QCoro::Task<T> task, std::vector<std::chrono::milliseconds> pauses) {
        // The task is already running when it arrives here; each pass waits for the next pause to
        // begin and moves the clock through it. The result stays in the task, so the caller still
        // has to run it to its end.
        for (const auto pause : pauses) clock.passPause(pause, 15s);
        return task;
    }
    const http::CapturedRequest &last() const { return server.requests().back(); }
};

TEST_F(RemoteAccountInventoryTest, RequestsCarryTheirPathsBodiesAndHeaders) {
    struct Row {
        const char *name;
        // Gives calls with different result types one type. The coroutine reads its captures from
        // the lambda, so the row must live until the task has ended.
        std::function<QCoro::Task<>()> call;
        QByteArray answer;
        QByteArray method;
        std::string tail;
        QByteArray body;  // empty: none, and no Content-Type
    };
    const Uuid pairing = *Uuid::parse("0000AAAA-BBBB-4CCC-8DDD-EEEEFFFF0000");
    // The pairing code keeps its spaces, and the bool of respondToPairing picks between a POST to
    // accept and a DELETE of the pairing itself.
    const Row rows[] = {
        {"pairing request", [&]() -> QCoro::Task<> { co_await inventory.requestPairing({}, kHost, "hc", " Ab12 ", "user-1"); },
         "{}", "POST", "pairing/request", R"({"hostCredential":"hc","code":" Ab12 "})"},
        {"accept", [&]() -> QCoro::Task<> { co_await inventory.respondToPairing({}, kHost, pairing, "hc", false, "user-1"); },
         R"({"status":"accepted"})", "POST", "pairing/0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000/accept", R"({"hostCredential":"hc"})"},
        {"remove", [&]() -> QCoro::Task<> { co_await inventory.respondToPairing({}, kHost, pairing, "hc", true, "user-1"); },
         "{}", "DELETE", "pairing/0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000", R"({"hostCredential":"hc"})"},
        {"grant", [&]() -> QCoro::Task<> { co_await inventory.requestPairGrant({}, kHost, "hc", kOther, "user-1"); },
         R"({"grant":"g","endpoint":"https://other"})", "POST", "pairing/grant",
         R"({"hostCredential":"hc","targetHostId":"fedcba00-1111-4222-8333-444455556666"})"},
        {"record", [&]() -> QCoro::Task<> { co_await inventory.recordConnection({}, kHost, "hc", kOther, pairing, "iphone", "Phone", "user-1"); },
         "{}", "POST", "connections",
         R"({"hostCredential":"hc","deviceId":"fedcba00-1111-4222-8333-444455556666",)"
         R"("sessionId":"0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000","kind":"iphone","displayName":"Phone"})"},
        {"snapshot", [&]() -> QCoro::Task<> { co_await inventory.fetchPairSnapshot({}, kHost, "hc", "user-1"); },
         R"({"pairedMacs":[]})", "GET", "pairing", ""},
    };
    for (const auto &row : rows) {
        // One row answers 201 to show that success isn't tied to 200. The std::string makes this a
        // comparison of texts, not of two pointers.
        server.enqueue(ScriptedResponse::json(row.name == std::string("record") ? 201 : 200, row.answer));
        runTask(row.call());
        const auto &r = last();
        EXPECT_EQ(r.method, row.method) << row.name;
        EXPECT_EQ(r.target.toStdString(), kHostPath + row.tail) << row.name;
        EXPECT_EQ(r.body, row.body) << row.name;
        EXPECT_EQ(r.header("Authorization"), "Bearer id-token-1") << row.name;
        EXPECT_EQ(r.header("Accept"), "application/json") << row.name;
        EXPECT_EQ(r.hasHeader("Content-Type"), !row.body.isEmpty()) << row.name;
        EXPECT_EQ(r.hasHeader("X-Host-Credential"), row.method == "GET") << row.name;
    }
    EXPECT_EQ(last().header("X-Host-Credential"), "hc");
}

// Neither answer is JSON and the first has no body at all: a profile sync goes by the status
// alone, while requestPairing refuses an empty 200.
TEST_F(RemoteAccountInventoryTest, ProfileSyncAcceptsAny2xx) {
    server.enqueue(ScriptedResponse::text(204, "text/plain", ""));
    server.enqueue(ScriptedResponse::text(200, "text/plain", "whatever"));
    runTask(inventory.syncProfile({}, "user-1"));
    runTask(inventory.syncProfile({}, "user-1"));
    EXPECT_EQ(last().target, "/tolvanRemoteAccess/v1/me/profile/sync");
    EXPECT_EQ(last().method, "POST");
    EXPECT_FALSE(last().hasHeader("Content-Type"));
}

// "USER-1" against "user-1" shows that the ids are compared with case. Both refusals come before a
// token is fetched or a request sent, so no answer is queued.
TEST_F(RemoteAccountInventoryTest, SignedOutUnlessTheNamedUserIsSignedIn) {
    user.userID = "USER-1";
    EXPECT_EQ(failure(inventory.syncProfile({}, "user-1")).errorCase(), Case::signedOut);
    user.userID = std::nullopt;
    const auto e = failure(inventory.registerPairCode({}, kHost, "hc", "user-1"));
    EXPECT_EQ(e.errorCase(), Case::signedOut);
    EXPECT_EQ(e.userText(), "Sign in to your account again.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(user.tokenCalls, 0);
}

TEST_F(RemoteAccountInventoryTest, RefusalsCarryTheReasonOrAFallback) {
    struct Row {
        int status;
        QByteArray body;
        std::string message;
    };
    // A string reason is shown as it stands, even when empty. A number in its place, or a body
    // that isn't JSON, gives the fallback text with the status code. None of these statuses is
    // retried.
    const Row rows[] = {
        {404, R"({"reason":"No such Mac."})", "No such Mac."},
        {403, R"({"reason":""})", ""},
        {400, R"({"reason":7})", "Account service error (400)."},
        {409, "not json", "Account service error (409)."},
    };
    for (const auto &row : rows) {
        server.enqueue(ScriptedResponse::json(row.status, row.body));
        const auto before = server.requests().size();
        const auto e = failure(inventory.syncProfile({}, "user-1"));
        EXPECT_EQ(e.errorCase(), Case::rejected);
        EXPECT_EQ(e.userText(), row.message);
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(RemoteAccountInventoryTest, ServerErrorsAreRetriedAfterHalfASecondAndOneSecond) {
    // 429 is retried just as 500 and 503 are below, unlike the 4xx answers in the refusal test.
    server.enqueue(ScriptedResponse::json(429, "{}"));
    server.enqueue(ScriptedResponse::json(200, R"({"pairCode":"K7Q2"})"));
    EXPECT_EQ(runTask(withPauses(inventory.registerPairCode({}, kHost, "hc", "user-1"), {500ms})), "K7Q2");

    // Three attempts are the limit, and the error carries the last one's reason: "three", not
    // "one". passPause counts pauses of each length across calls, so 500 ms can be waited for
    // again in the same test.
    for (const char *reason : {"one", "two", "three"})
        server.enqueue(ScriptedResponse::json(503, QByteArray(R"({"reason":")") + reason + "\"}"));
    const auto e = failure(withPauses(inventory.syncProfile({}, "user-1"), {500ms, 1s}));
    EXPECT_EQ(e.userText(), "three");
    for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::text(500, "text/plain", "down"));
    EXPECT_EQ(failure(withPauses(inventory.syncProfile({}, "user-1"), {500ms, 1s})).userText(),
              "Account service error (500).");
    // 2 requests for the pair code, then 3 for each of the two failing syncs: 2 + 3 + 3 = 8.
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(RemoteAccountInventoryTest, TimeoutsAreRetriedWithTheSameTokenUpToThreeAttempts) {
    // Each held attempt times out after 15 s; the pauses follow.
    const auto timeOutAttempt = [&](std::size_t n) {
        // Time may move only once the server has the request; otherwise the attempt could time out
        // uncounted and the wait for request n would not end.
        runUntil([&] { return server.requests().size() == n; });
        clock.manual.advance(15s);
    };
    server.enqueue(ScriptedResponse::hold());
    server.enqueue(ScriptedResponse::hold());
    server.enqueue(ScriptedResponse::json(200, "{}"));
    auto task = inventory.recordConnection({}, kHost, "hc", kOther, kOther, "mac", "Mac", "user-1");
    timeOutAttempt(1);
    clock.manual.advance(500ms);
    timeOutAttempt(2);
    clock.manual.advance(1s);
    runTask(std::move(task));
    ASSERT_EQ(server.requests().size(), 3u);
    // One token serves all three attempts of a call; a retry doesn't fetch it again.
    EXPECT_EQ(user.tokenCalls, 1);
    for (const auto &r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer id-token-1");

    for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::hold());
    auto failing = inventory.syncProfile({}, "user-1");
    timeOutAttempt(4);
    clock.manual.advance(500ms);
    timeOutAttempt(5);
    clock.manual.advance(1s);
    timeOutAttempt(6);
    // A time-out on the last attempt comes out as the client's own HttpError and not as a
    // RemoteAccountInventoryError, so failure can't be used here.
    try {
        runTask(std::move(failing));
        FAIL() << "no time-out";
    } catch (const http::HttpError &e) {
        EXPECT_EQ(e.kind(), http::HttpError::Kind::TimedOut);
    }
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(RemoteAccountInventoryTest, ImportWaitsFortyFiveSecondsAndCancellationStopsAtOnce) {
    // The answer comes after 30 s, twice the 15 s an ordinary attempt may take, so the import
    // succeeds only with a longer limit of its own.
    server.enqueue(ScriptedResponse::json(200, R"({"imported":0})").after(30s));
    auto import = inventory.importConnectionHistory({}, kHost, "hc", {}, "user-1");
    runUntil([&] { return server.requests().size() == 1; });
    clock.manual.advance(30s);
    runTask(std::move(import));
    EXPECT_EQ(last().body, R"({"hostCredential":"hc","sessions":[]})");

    server.enqueue(ScriptedResponse::hold());
    std::stop_source stop;
    auto held = inventory.syncProfile(stop.get_token(), "user-1");
    runUntil([&] { return server.requests().size() == 2; });
    stop.request_stop();
    EXPECT_THROW(runTask(std::move(held)), async::Cancelled);
    // 10 s is longer than both retry pauses together (1.5 s), so a retry started in spite of the
    // stop would show as a third request.
    clock.manual.advance(10s);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RemoteAccountInventoryTest, ImportSendsEveryEntryInOrderWithoutItsCursor) {
    // Each entry's second value goes out as sessionId and its third as deviceId; the leading
    // number isn't sent. INT64_MAX must arrive digit for digit, ending in 807, whereas a double
    // would round it to a value ending in 808.
    const std::vector<protocol::HostConnectionHistory::Entry> entries{
        {1, kHost, kOther, "Phone", -5}, {2, kOther, kHost, "Pad", INT64_MAX}, {3, kHost, kHost, "Mac", 0}};
    server.enqueue(ScriptedResponse::json(200, R"({"imported":3})"));
    runTask(inventory.importConnectionHistory({}, kHost, "hc", entries, "user-1"));
    EXPECT_EQ(last().target.toStdString(), std::string(kHostPath) + "connections/import");
    EXPECT_EQ(last().body,
              R"({"hostCredential":"hc","sessions":[)"
              R"({"deviceId":"fedcba00-1111-4222-8333-444455556666","sessionId":"abcdef00-1111-4222-8333-444455556666","displayName":"Phone","createdAtMs":-5},)"
              R"({"deviceId":"abcdef00-1111-4222-8333-444455556666","sessionId":"fedcba00-1111-4222-8333-444455556666","displayName":"Pad","createdAtMs":9223372036854775807},)"
              R"({"deviceId":"abcdef00-1111-4222-8333-444455556666","sessionId":"abcdef00-1111-4222-8333-444455556666","displayName":"Mac","createdAtMs":0}]})");
}

TEST_F(RemoteAccountInventoryTest, MisshapenSuccessAnswersAreInvalidResponses) {
    struct Row {
        const char *name;
        std::function<QCoro::Task<>()> call;
        QByteArray answer;
    };
    const auto pair = [&]() -> QCoro::Task<> { co_await inventory.requestPairing({}, kHost, "hc", "c", "user-1"); };
    const auto snapshot = [&]() -> QCoro::Task<> { co_await inventory.fetchPairSnapshot({}, kHost, "hc", "user-1"); };
    const auto grant = [&]() -> QCoro::Task<> { co_await inventory.requestPairGrant({}, kHost, "hc", kOther, "user-1"); };
    const auto code = [&]() -> QCoro::Task<> { co_await inventory.registerPairCode({}, kHost, "hc", "user-1"); };
    const auto import = [&]() -> QCoro::Task<> { co_await inventory.importConnectionHistory({}, kHost, "hc", {}, "user-1"); };
    // Left without its closing brace so that a row can add an endpoint. The record is valid
    // otherwise, so that row proves that an empty endpoint spoils the answer, where an absent one
    // is accepted.
    const std::string record =
        R"({"id":"0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000","hostDeviceId":"FEDCBA00-1111-4222-8333-444455556666",)"
        R"("displayName":"Other","peerUid":"u2","state":"accepted")";
    // Each answer comes with status 200, so only its shape can fail it. A pairing request refuses
    // number, null and object values, and one bad record makes the whole snapshot invalid instead
    // of being skipped.
    const Row rows[] = {
        {"empty body", pair, ""},
        {"array", pair, "[]"},
        {"number value", pair, R"({"ok":1})"},
        {"null value", pair, R"({"ok":null})"},
        {"nested value", pair, R"({"ok":{}})"},
        {"code missing", code, R"({"code":"x"})"},
        {"no pairedMacs", snapshot, R"({"pairCode":"x"})"},
        {"empty endpoint", snapshot, QByteArray::fromStdString(R"({"pairedMacs":[)" + record + R"(,"endpoint":""}]})")},
        {"bad uuid", snapshot, R"({"pairedMacs":[{"id":"x","hostDeviceId":"x","displayName":"","peerUid":"","state":""}]})"},
        {"grant without endpoint", grant, R"({"grant":"g"})"},
        {"imported as string", import, R"({"imported":"3"})"},
        {"imported missing", import, "{}"},
    };
    for (const auto &row : rows) {
        server.enqueue(ScriptedResponse::json(200, row.answer));
        const auto e = failure(row.call());
        EXPECT_EQ(e.errorCase(), Case::invalidResponse) << row.name;
        EXPECT_EQ(e.userText(), "Firebase returned an invalid Mac pairing response.") << row.name;
    }
}

// A null pairCode reads as absent, as does a missing endpoint. An unfamiliar state is kept as text
// and the key "extra" is ignored; neither makes the answer invalid.
TEST_F(RemoteAccountInventoryTest, SnapshotReadsRecordsInEitherCase) {
    server.enqueue(ScriptedResponse::json(
        200, R"({"pairCode":null,"pairedMacs":[)"
             R"({"id":"0000AAAA-BBBB-4CCC-8DDD-EEEEFFFF0000","hostDeviceId":"fedcba00-1111-4222-8333-444455556666",)"
             R"("displayName":"Other","peerUid":"u2","state":"weird","extra":1},)"
             R"({"id":"0000aaaa-bbbb-4ccc-8ddd-eeeeffff0001","hostDeviceId":"FEDCBA00-1111-4222-8333-444455556666",)"
             R"("displayName":"Other","peerUid":"u2","state":"accepted","endpoint":"https://other:8443"}]})"));
    const auto snapshot = runTask(inventory.fetchPairSnapshot({}, kHost, "hc", "user-1"));
    EXPECT_FALSE(snapshot.pairCode);
    ASSERT_EQ(snapshot.pairedMacs.size(), 2u);
    EXPECT_EQ(snapshot.pairedMacs[0].id, *Uuid::parse("0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000"));
    EXPECT_EQ(snapshot.pairedMacs[0].hostDeviceId, kOther);
    EXPECT_EQ(snapshot.pairedMacs[0].state, "weird");
    EXPECT_FALSE(snapshot.pairedMacs[0].endpoint);
    EXPECT_EQ(snapshot.pairedMacs[1].endpoint->text(), "https://other:8443");
}

}  // namespace
}  // namespace tolvan::account
