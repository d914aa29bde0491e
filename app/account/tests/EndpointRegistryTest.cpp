/*
 * Checks the host registry from outside: a test queues scripted answers, runs the registry's
 * coroutine to its end, and then looks at the requests the server recorded, the error case or the
 * stored defaults. Answers are used up in the order they were queued, so they must be queued
 * before the registry needs them. Time moves only when a test advances the manual clock, which
 * makes retry pauses and timeouts exact. The entry "host-directory:" plus user id in the defaults
 * links the tests of listing, which writes it, with those of cachedHosts, which reads it.
 */
#include "account/EndpointRegistry.h"
#include "FakeAccountUser.h"
#include "RecordingClock.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/HttpError.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::account {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using async::runUntil;
using http::ScriptedResponse;
using protocol::Url;
using protocol::Uuid;
using Case = EndpointRegistryError::Case;

// In sorted order these are 0, A, B. The letters in A and B make the difference between upper-case
// and lower-case spelling visible in paths, bodies and the cache.
const Uuid kHostA = *Uuid::parse("A0000000-0000-4000-8000-00000000000A");
const Uuid kHostB = *Uuid::parse("B0000000-0000-4000-8000-00000000000B");
const Uuid kHost0 = *Uuid::parse("00000000-0000-4000-8000-000000000000");

// The arguments are pasted into the JSON as they are, so they must not contain quotes or
// backslashes. Without a documentName the document has no "name" member at all, and the registry
// then has to treat it as non-canonical.
std::string document(const std::string &endpoint, const Uuid &id, const std::string &name,
                     const std::string &documentName = "") {
    std::string doc = R"({"fields":{"endpoint":{"stringValue":")" + endpoint + R"("},"hostDeviceId":{"stringValue":")" +
                      id.toLowerString() + R"("},"displayName":{"stringValue":")" + name + R"("}})";
    if (!documentName.empty()) doc += R"(,"name":")" + documentName + R"(")";
    return doc + "}";
}
QByteArray listing(const std::vector<std::string> &documents) {
    std::string body = R"({"documents":[)";
    // The comma goes in front of every document but the first, so an empty vector gives a valid
    // empty array.
    for (std::size_t i = 0; i < documents.size(); ++i) body += (i ? "," : "") + documents[i];
    return QByteArray::fromStdString(body + "]}");
}

class EndpointRegistryTest : public testing::Test {
protected:
    // Members are built in this order and the later ones use the earlier: the server and the
    // session take the clock, and the registry takes nearly everything above it.
    RecordingClock clock;
    http::HttpTestServer server{clock.manual};
    std::shared_ptr<http::NetworkHttpClient> session = std::make_shared<http::NetworkHttpClient>(clock);
    FakeAccountUser user;
    defaults::InMemoryDefaults defaults;
    QTemporaryDir support;
    // Both services live on the one test server and are told apart by path prefix:
    // /tolvanRemoteAccess for the host list and /firestore for the legacy record. The temporary
    // directory is where the recovery file is looked for.
    EndpointRegistry registry{session,
                              "dov-remote-host",
                              {server.baseUrl().toStdString() + "/tolvanRemoteAccess",
                               server.baseUrl().toStdString() + "/firestore", support.path()},
                              user,
                              defaults,
                              clock};

    std::vector<RegisteredHostEndpoint> list() { return runTask(registry.listHosts({}, "user-1")); }
    // Runs the task and returns the case it failed with. An exception of another type passes
    // through and fails the test by itself.
    template <class T>
    Case failure(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const EndpointRegistryError &e) {
            return e.errorCase();
        }
        // The return below only satisfies the signature. No test here expects hostOffline, so the
        // comparison in the caller fails as well.
        ADD_FAILURE() << "no EndpointRegistryError";
        return Case::hostOffline;
    }
    // Moves the clock through the retry pauses of `task`, checking that no retry comes early.
    template <class T>
    QCoro::Task<T> withPauses(QCoro::Task<T> task, std::vector<std::chrono::milliseconds> pauses) {
        // This is a plain function, not a coroutine. A QCoro task starts when it is created, so it
        // is already under way while the loop moves the clock; the caller then collects its result
        // or exception with runTask.
        for (const auto pause : pauses) clock.passPause(pause, 15s);
        return task;
    }
};

TEST_F(EndpointRegistryTest, PublishWritesTheLowerCaseDocument) {
    server.enqueue(ScriptedResponse::json(200, "{}"));
    runTask(registry.publishHostEndpoint({}, *Url::parse("https://mac.example:8443/x"), kHostA, "Studio", "user-1"));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto &r = server.requests()[0];
    // The id was parsed from upper-case text but goes out in lower case, both in the path and in
    // the body.
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, "/tolvanRemoteAccess/v1/me/hosts/a0000000-0000-4000-8000-00000000000a");
    EXPECT_EQ(r.header("Authorization"), "Bearer id-token-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The body is compared as text, so the order of the fields counts, as does the integer being
    // sent as the string "2".
    EXPECT_EQ(r.body, R"({"fields":{"endpoint":{"stringValue":"https://mac.example:8443/x"},)"
                      R"("hostDeviceId":{"stringValue":"a0000000-0000-4000-8000-00000000000a"},)"
                      R"("displayName":{"stringValue":"Studio"},"schemaVersion":{"integerValue":"2"}}})");
}

TEST_F(EndpointRegistryTest, NobodyOrAnotherUserSignedInSendsNothing) {
    user.userID = std::nullopt;
    EXPECT_EQ(failure(registry.listHosts({}, "user-1")), Case::invalidResponse);
    // User ids are compared with case: "User-1" is not "user-1".
    user.userID = "User-1";
    EXPECT_EQ(failure(registry.publishHostEndpoint({}, *Url::parse("https://a"), kHostA, "n", "user-1")),
              Case::invalidResponse);
    EXPECT_TRUE(server.requests().empty());
    // The user is checked before a token is asked for, so a mismatch costs neither a token nor a
    // request.
    EXPECT_EQ(user.tokenCalls, 0);
}

TEST_F(EndpointRegistryTest, ListingDeduplicatesSortsAndCaches) {
    const auto url = "https://host.example";
    // Six documents name three hosts. For A the canonical name, which ends in the host's own id,
    // wins although it comes first and has a trailing slash. For B there are three non-canonical
    // entries, "B", "B1" and "B2", and the last one stays.
    server.enqueue(ScriptedResponse::json(
        200, listing({document(url, kHostB, "B"), document(url, kHost0, "zero"),
                      // canonical first, then a later non-canonical one: the canonical one stays
                      document("https://canonical", kHostA, "A1", "projects/p/hosts/" + kHostA.toString() + "/"),
                      document("https://other", kHostA, "A2", "projects/p/hosts/primary"),
                      // two non-canonical ones: the later wins
                      document("https://first", kHostB, "B1"), document("https://second", kHostB, "B2", "x/primary")})));
    const auto hosts = list();
    // The hosts come back ordered by id, 0, A, B, not in the order of the answer, which began with
    // B.
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].hostDeviceID, kHost0);
    EXPECT_EQ(hosts[1], (RegisteredHostEndpoint{*Url::parse("https://canonical"), kHostA, "A1"}));
    EXPECT_EQ(hosts[2], (RegisteredHostEndpoint{*Url::parse("https://second"), kHostB, "B2"}));
    EXPECT_EQ(server.requests()[0].target, "/tolvanRemoteAccess/v1/me/hosts");
    EXPECT_EQ(registry.cachedHosts("user-1"), hosts);
    // The cache keeps upper-case ids under "hostDeviceID".
    EXPECT_TRUE(defaults.data("host-directory:user-1")->contains("\"hostDeviceID\":\"A0000000-0000-4000-8000-00000000000A\""));
}

TEST_F(EndpointRegistryTest, ListingWithoutDocumentsIsEmptyAndCached) {
    // A missing member, a member of the wrong type and an array of unusable entries all count as
    // an empty list, not as an error.
    for (const char *body : {"{}", R"({"documents":"nope"})", R"({"documents":[{"fields":{}}, 3]})"}) {
        // The stale value is set anew for each body, so "[]" afterwards proves that an empty
        // listing overwrites the cache.
        defaults.setData("host-directory:user-1", "stale");
        server.enqueue(ScriptedResponse::json(200, body));
        EXPECT_TRUE(list().empty()) << body;
        EXPECT_EQ(defaults.data("host-directory:user-1"), "[]") << body;
    }
}

TEST_F(EndpointRegistryTest, UnreadableDocumentsAreSkipped) {
    // Only the first of the five is usable. The others have a plain http address, an address
    // without a host, no host id, and fields that are not an object; none of them makes the whole
    // listing fail.
    server.enqueue(ScriptedResponse::json(
        200, listing({document("https://good", kHostA, "A"), document("http://plain", kHostB, "B"),
                      document("https://", kHost0, "no host"), R"({"fields":{"endpoint":{"stringValue":"https://x"}}})",
                      R"({"fields":"not an object"})"})));
    const auto hosts = list();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].hostDeviceID, kHostA);
}

TEST_F(EndpointRegistryTest, BadListingAnswers) {
    // Valid JSON of the wrong shape gives invalidResponse, whereas text that is not JSON, further
    // down, surfaces as a DecodingError.
    server.enqueue(ScriptedResponse::json(200, "[]"));
    EXPECT_EQ(failure(registry.listHosts({}, "user-1")), Case::invalidResponse);
    server.enqueue(ScriptedResponse::json(401, "{}"));
    EXPECT_EQ(failure(registry.listHosts({}, "user-1")), Case::invalidResponse);
    EXPECT_EQ(server.requests().size(), 2u);  // no retry of a 401
    server.enqueue(ScriptedResponse::text(200, "text/plain", "not json"));
    EXPECT_THROW(list(), protocol::DecodingError);
    // None of the three failures leaves a cache entry behind.
    EXPECT_FALSE(defaults.contains("host-directory:user-1"));
}

TEST_F(EndpointRegistryTest, RetriesServerErrorsAfterOneAndTwoSecondsWithOneToken) {
    server.enqueue(ScriptedResponse::json(503, "{}"));
    server.enqueue(ScriptedResponse::json(429, "{}"));
    server.enqueue(ScriptedResponse::json(200, "{}"));
    // The 503 is followed by a pause of 1 s and the 429 by one of 2 s; the third attempt succeeds.
    EXPECT_TRUE(runTask(withPauses(registry.listHosts({}, "user-1"), {1s, 2s})).empty());
    EXPECT_EQ(server.requests().size(), 3u);
    // The token is fetched once and reused by all three attempts.
    EXPECT_EQ(user.tokenCalls, 1);
    EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer id-token-1");
}

TEST_F(EndpointRegistryTest, ThirdServerErrorIsInvalidResponse) {
    // Three attempts are the limit: the third 500 ends the call without a further pause.
    for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::json(500, R"({"error":{"status":"UNAVAILABLE"}})"));
    EXPECT_EQ(failure(withPauses(registry.publishHostEndpoint({}, *Url::parse("https://a"), kHostA, "n", "user-1"),
                                 {1s, 2s})),
              Case::invalidResponse);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(EndpointRegistryTest, AnEarlierTransportErrorWinsOverLaterServerErrors) {
    server.enqueue(ScriptedResponse::hold());
    server.enqueue(ScriptedResponse::json(503, "{}"));
    server.enqueue(ScriptedResponse::json(503, "{}"));
    auto task = registry.listHosts({}, "user-1");
    // The clock may move only once the request has arrived, so that the 15 s count against an
    // attempt that is really under way.
    runUntil([&] { return server.requests().size() == 1; });
    clock.manual.advance(15s);  // the first attempt times out
    try {
        runTask(withPauses(std::move(task), {1s, 2s}));
        FAIL() << "no transport error";
    } catch (const http::HttpError &e) {
        // Two 503 answers follow the timeout, and server errors alone would end in
        // invalidResponse. The transport error is remembered and thrown instead.
        EXPECT_EQ(e.kind(), http::HttpError::Kind::TimedOut);
    }
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(EndpointRegistryTest, CancellingDuringThePauseStops) {
    server.enqueue(ScriptedResponse::json(503, "{}"));
    std::stop_source stop;
    auto task = registry.listHosts(stop.get_token(), "user-1");
    runUntil([&] { return server.requests().size() == 1; });
    // Half a second is less than the first pause of 1 s, so the stop comes before the second
    // attempt is due.
    clock.manual.advance(500ms);
    stop.request_stop();
    EXPECT_THROW(runTask(std::move(task)), async::Cancelled);
    // Five seconds exceed both pauses together, 1 s and 2 s, so a retry that had survived the stop
    // would show up as a second request.
    clock.manual.advance(5s);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EndpointRegistryTest, RecoveryFileIsImportedOnceForItsUser) {
    QFile file(support.filePath("host-directory-recovery.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"userID":"user-1","hosts":[)"
               R"({"url":"https://b","hostDeviceID":"B0000000-0000-4000-8000-00000000000B","displayName":"B"},)"
               R"({"url":"https://a","hostDeviceID":"a0000000-0000-4000-8000-00000000000a","displayName":"A"}]})");
    file.close();

    // The file names user-1. For another user it gives nothing, and no empty cache entry is
    // written either.
    EXPECT_TRUE(registry.cachedHosts("user-2").empty());
    EXPECT_FALSE(defaults.contains("host-directory:user-2"));

    const auto hosts = registry.cachedHosts("user-1");
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].hostDeviceID, kHostB);  // the file's order
    EXPECT_TRUE(defaults.contains("host-directory:user-1"));
    // With the file gone, the same answer can only come from the defaults.
    ASSERT_TRUE(file.remove());
    EXPECT_EQ(registry.cachedHosts("user-1"), hosts);  // from the cache now
}

TEST_F(EndpointRegistryTest, UndecodableCacheIsEmptyWithoutTheRecoveryFile) {
    QFile file(support.filePath("host-directory-recovery.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"userID":"user-1","hosts":[]})");
    file.close();
    // The entry lacks its host id and cannot be decoded. An entry that exists, even an unreadable
    // one, keeps the recovery file from being used, and it is left as it was.
    defaults.setData("host-directory:user-1", R"([{"url":"https://a"}])");
    EXPECT_TRUE(registry.cachedHosts("user-1").empty());
    EXPECT_EQ(defaults.data("host-directory:user-1"), R"([{"url":"https://a"}])");
}

TEST_F(EndpointRegistryTest, LegacyRecordIsDeletedOnlyWhenItNamesThisMac) {
    const QByteArray path = "/firestore/v1/projects/dov-remote-host/databases/(default)/documents/users/user-1/hosts/primary";
    const auto record = [](const Uuid &id) {
        return QByteArray::fromStdString(R"({"fields":{"hostDeviceId":{"stringValue":")" + id.toString() + R"("}}})");
    };
    // The record names host B while this Mac is A, so it is read and left alone: one request, no
    // DELETE.
    server.enqueue(ScriptedResponse::json(200, record(kHostB)));
    runTask(registry.removeLegacyPrimaryHost({}, kHostA, "user-1"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, path);

    // A 404 on the read means there is nothing to remove and is no error.
    server.enqueue(ScriptedResponse::json(404, "{}"));
    runTask(registry.removeLegacyPrimaryHost({}, kHostA, "user-1"));
    EXPECT_EQ(server.requests().size(), 2u);

    server.enqueue(ScriptedResponse::json(200, record(kHostA)));
    // A 404 on the DELETE, unlike one on the read, is reported as invalidResponse.
    server.enqueue(ScriptedResponse::json(404, "{}"));
    EXPECT_EQ(failure(registry.removeLegacyPrimaryHost({}, kHostA, "user-1")), Case::invalidResponse);
    // One request from the first call, one from the second, and a read plus a DELETE from the
    // third.
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.requests()[3].method, "DELETE");
    EXPECT_EQ(server.requests()[3].target, path);
    EXPECT_TRUE(server.requests()[3].body.isEmpty());
}

TEST_F(EndpointRegistryTest, LegacyPathTakesTheUserIdAsOneSegment) {
    user.userID = "a b%";
    server.enqueue(ScriptedResponse::json(404, "{}"));
    runTask(registry.removeLegacyPrimaryHost({}, kHostA, "a b%"));
    EXPECT_TRUE(server.requests()[0].target.endsWith("/users/a%20b%25/hosts/primary"));
    for (const char *id : {"a/b", "x?y", "x#y", "..", "."}) {
        // The signed-in user is changed along with the argument, so the refusal is due to the id
        // itself and not to a mismatch of users. These ids would split or shorten the path, and
        // nothing is sent for them.
        user.userID = id;
        EXPECT_EQ(failure(registry.removeLegacyPrimaryHost({}, kHostA, id)), Case::invalidResponse) << id;
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tolvan::account
