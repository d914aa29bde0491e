/*
 * Runs EndpointRegistry and RemoteAccountInventory against a LocalCloud over its HTTP interface
 * and checks that client and service agree on records, pairings, grants and refusals. Each test
 * gets its own cloud in a new temporary directory, so no record carries over to the next test. ID
 * tokens are signed here with the key found in that directory, which lets a test speak as any uid
 * without a sign-in. Where the exact status, body or header matters, requests bypass the two
 * client classes and go out raw through send or exchange.
 */
#include "TokenSigner.h"
#include "account/EndpointRegistry.h"
#include "account/RemoteAccountInventory.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "testing/LocalCloud.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using account::RemoteAccountInventoryError;
using async::runTask;
using protocol::Url;
using protocol::Uuid;

// The optional from parse is dereferenced unchecked, so these literals must stay valid UUIDs.
// Their letters are upper case, while the paths, bodies and the grant's host claim below use the
// lower-case form.
const Uuid kMacA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid kMacB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");
const Uuid kMacC = *Uuid::parse("CCCCCCCC-0000-4000-8000-000000000003");

// A signed-in user whose ID token the test signs with the cloud's own key.
class MintedUser final : public account::AccountUser {
public:
    // The uid and token are fixed at construction, so the token must stay valid for the whole
    // test; token() gives it 3600 seconds by default.
    MintedUser(std::string uid, std::string token) : m_uid(std::move(uid)), m_token(std::move(token)) {}
    std::optional<std::string> currentUserID() const override { return m_uid; }
    // Hands out a copy, so the same token serves every request of this user. Nothing is refreshed
    // and the stop token is ignored.
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return std::string(m_token); }

private:
    std::string m_uid, m_token;
};

// Member order matters. The directory must exist before the cloud starts in it, the cloud must
// have written its key before TokenSigner looks for it, and the session and base need the running
// cloud. Destruction runs the other way, so the directory goes last.
class AccountServiceTest : public testing::Test {
protected:
    QTemporaryDir dir;
    LocalCloud cloud{dir.path()};
    TokenSigner keys{dir.path()};  // the key the cloud made on its first start
    async::ManualClock clock;
    // One client is shared by all registries and inventories of a test. It is given the cloud's CA
    // certificate so that it can check the connection to it.
    std::shared_ptr<http::NetworkHttpClient> session =
        std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{cloud.caCertificate()});
    // Not const, because the Firestore helper in the directory test swaps it for a moment.
    std::string base = cloud.baseUrl().toStdString() + "/tolvanRemoteAccess";

    // Times come from the system clock, not from the fixture's manual clock, which the cloud is
    // never given. With expiresIn at -5 the token was issued 10 seconds ago and ended 5 seconds
    // ago, so it is expired but still has its times in the right order.
    std::string token(const std::string &uid, bool verified = true, qint64 expiresIn = 3600) const {
        const auto now = QDateTime::currentSecsSinceEpoch();
        return keys
            .sign({{"iss", cloud.issuer().toStdString()}, {"aud", cloud.audience().toStdString()}, {"sub", uid},
                   {"user_id", uid}, {"iat", now - 10}, {"exp", now + expiresIn}, {"email", uid + "@example.com"},
                   {"email_verified", verified}})
            .toStdString();
    }
    // Gives the whole response, for tests that need a header. Without a bearer the Authorization
    // header is left out altogether rather than sent empty, which is how the case with no token is
    // made.
    http::HttpResponse exchange(QByteArray method, const std::string &path, std::optional<std::string> bearer,
                                std::optional<Json> body = {}) {
        http::HttpRequest request{method, QString::fromStdString(base + path), {}, {}, std::chrono::seconds(30)};
        if (bearer) request.headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(*bearer));
        if (body) request.body = QByteArray::fromStdString(body->dump());
        return runTask(session->send(request, {}));
    }
    // Parsing runs with exceptions switched off, so a reply that is not JSON gives a discarded
    // value instead of a throw and its status can still be checked.
    std::pair<int, Json> send(QByteArray method, const std::string &path, std::optional<std::string> bearer,
                              std::optional<Json> body = {}) {
        const auto response = exchange(method, path, std::move(bearer), std::move(body));
        return {response.status, Json::parse(response.body.toStdString(), nullptr, false)};
    }
};

// Runs a task that is expected to fail and returns its error for closer checks. An exception of
// another type passes through and fails the test by itself.
template <class T>
RemoteAccountInventoryError inventoryError(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const RemoteAccountInventoryError &e) {
        return e;
    }
    // FAIL would return without a value, which this return type does not allow. ADD_FAILURE
    // records the failure and goes on, so a placeholder error has to be returned.
    ADD_FAILURE() << "no RemoteAccountInventoryError";
    return RemoteAccountInventoryError::invalidResponse();
}

// Covers the life of a host record: publish, replace, list per user, and removal with the account.
// In between it checks that the registry can delete the older record kept at a Firestore path.
TEST_F(AccountServiceTest, DirectoryIsPerUserAndTheLegacyRecordGoes) {
    MintedUser ada("ada", token("ada")), bob("bob", token("bob"));
    defaults::InMemoryDefaults defaults;
    // The second place has the same prefix as the helper below, so removeLegacyPrimaryHost works
    // on the very document the test writes by hand.
    const account::EndpointRegistry::Places places{base, cloud.baseUrl().toStdString() + "/firestore", std::nullopt};
    account::EndpointRegistry adaRegistry(session, "dov-remote-host", places, ada, defaults, clock);
    account::EndpointRegistry bobRegistry(session, "dov-remote-host", places, bob, defaults, clock);

    // Publishing twice for one Mac must replace the record, not add one: after ports 8443 and 9443
    // the list holds a single host, with 9443.
    runTask(adaRegistry.publishHostEndpoint({}, *Url::parse("https://ada.example:8443"), kMacA, "Ada's Mac", "ada"));
    runTask(adaRegistry.publishHostEndpoint({}, *Url::parse("https://ada.example:9443"), kMacA, "Ada's Mac", "ada"));
    const auto hosts = runTask(adaRegistry.listHosts({}, "ada"));
    // An assertion that stops the test, since the next check indexes the first element.
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], (account::RegisteredHostEndpoint{*Url::parse("https://ada.example:9443"), kMacA, "Ada's Mac"}));
    EXPECT_TRUE(runTask(bobRegistry.listHosts({}, "bob")).empty());

    // The project id in this path must match the one given to the registries above.
    const std::string legacy = "/v1/projects/dov-remote-host/databases/(default)/documents/users/ada/hosts/primary";
    // send puts base in front of the path, so base is pointed at the Firestore root for one
    // request and then restored for the calls that follow.
    const auto firestore = [&](QByteArray method, const std::string &bearer, std::optional<Json> body = {}) {
        const auto saved = base;
        base = cloud.baseUrl().toStdString() + "/firestore";
        const auto reply = send(method, legacy, bearer, body);
        base = saved;
        return reply.first;
    };
    // Ada's write creates the record, and Bob's 403 shows that he may not read it. The later 404
    // is asked with Ada's own token, so it means the record is gone and not that access was
    // refused.
    EXPECT_EQ(firestore("PATCH", token("ada"), Json{{"fields", {{"hostDeviceId", {{"stringValue", kMacA.toString()}}}}}}), 200);
    EXPECT_EQ(firestore("GET", token("bob")), 403);
    runTask(adaRegistry.removeLegacyPrimaryHost({}, kMacA, "ada"));
    EXPECT_EQ(firestore("GET", token("ada")), 404);

    // The minted token still works after the deletion, so the empty list shows that the host
    // records went with the account.
    EXPECT_EQ(send("DELETE", "/v1/me", token("ada")).first, 200);
    EXPECT_TRUE(runTask(adaRegistry.listHosts({}, "ada")).empty());
}

// Follows one pairing from both sides: Ada's Mac registers a code, Bob's Mac asks with it, Ada
// accepts, Bob fetches a grant, and Bob ends the pairing.
TEST_F(AccountServiceTest, TwoMacsPairAndTheControllerGetsAGrant) {
    MintedUser ada("ada", token("ada")), bob("bob", token("bob"));
    defaults::InMemoryDefaults defaults;
    account::EndpointRegistry adaRegistry(session, "p", {base, base, std::nullopt}, ada, defaults, clock);
    account::RemoteAccountInventory adaInventory(session, base, ada, clock), bobInventory(session, base, bob, clock);
    // Must come before the grant, which carries this endpoint.
    runTask(adaRegistry.publishHostEndpoint({}, *Url::parse("https://ada.example:8443"), kMacA, "Ada's Mac", "ada"));

    const auto code = runTask(adaInventory.registerPairCode({}, kMacA, "ada-credential", "ada"));
    EXPECT_EQ(runTask(adaInventory.registerPairCode({}, kMacA, "ada-credential", "ada")), code);  // a retry
    // Bob asks twice with the same code. The snapshot below must still hold one pairing, so a
    // repeated request adds nothing.
    for (int i = 0; i < 2; ++i) runTask(bobInventory.requestPairing({}, kMacB, "bob-credential", code, "bob"));
    EXPECT_EQ(inventoryError(bobInventory.requestPairing({}, kMacB, "bob-credential", "NOPE", "bob")).errorCase(),
              RemoteAccountInventoryError::Case::rejected);

    auto snapshot = runTask(adaInventory.fetchPairSnapshot({}, kMacA, "ada-credential", "ada"));
    EXPECT_EQ(snapshot.pairCode, code);
    ASSERT_EQ(snapshot.pairedMacs.size(), 1u);
    // Each side sees the other Mac in the record, so Ada's view names kMacB and Bob. The same
    // pairing id serves both sides in the calls below.
    const auto pairing = snapshot.pairedMacs[0];
    EXPECT_EQ(pairing.state, "incoming");
    EXPECT_EQ(pairing.hostDeviceId, kMacB);
    EXPECT_EQ(pairing.peerUid, "bob");

    // No grant before the pairing is accepted, and the asking Mac cannot accept it itself.
    EXPECT_EQ(inventoryError(bobInventory.requestPairGrant({}, kMacB, "bob-credential", kMacA, "bob")).errorCase(),
              RemoteAccountInventoryError::Case::rejected);
    EXPECT_EQ(inventoryError(bobInventory.respondToPairing({}, kMacB, pairing.id, "bob-credential", false, "bob"))
                  .errorCase(),
              RemoteAccountInventoryError::Case::rejected);
    // With false the call accepts the pairing; the call with true near the end of the test removes
    // it.
    runTask(adaInventory.respondToPairing({}, kMacA, pairing.id, "ada-credential", false, "ada"));

    const auto grant = runTask(bobInventory.requestPairGrant({}, kMacB, "bob-credential", kMacA, "bob"));
    EXPECT_EQ(grant.endpoint.text(), "https://ada.example:8443");
    // The grant is checked with the cloud's own key. A grant that does not verify gives no claims,
    // so the assertion has to come before they are read.
    const auto claims = keys.verify(QByteArray::fromStdString(grant.grant));
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["sub"], "bob");
    EXPECT_EQ((*claims)["host"], kMacA.toLowerString());
    EXPECT_EQ((*claims)["aud"], "tolvan-remote-pair-grant");
    // Compares the two claims with each other, so the time at which the test runs does not matter.
    // A lifetime of exactly 300 seconds passes and 301 fails.
    EXPECT_LE((*claims)["exp"].get<qint64>() - (*claims)["iat"].get<qint64>(), 300);

    // A wrong installation credential gets nothing; naming Ada's Mac shows Bob only his own records.
    EXPECT_EQ(inventoryError(bobInventory.requestPairGrant({}, kMacB, "guess", kMacA, "bob")).userText(),
              "This Mac's installation credential is not valid.");
    // The credential is the right one for this Mac, so the empty list comes from asking as Bob and
    // not from a refused credential.
    EXPECT_TRUE(runTask(bobInventory.fetchPairSnapshot({}, kMacA, "ada-credential", "bob")).pairedMacs.empty());

    // Either side can end an accepted pairing: Bob removes it, and it disappears from Ada's view
    // too.
    runTask(bobInventory.respondToPairing({}, kMacB, pairing.id, "bob-credential", true, "bob"));
    EXPECT_TRUE(runTask(adaInventory.fetchPairSnapshot({}, kMacA, "ada-credential", "ada")).pairedMacs.empty());
}

// A session id identifies a connection record, so repeats and imports must not add a second one
// for the same session.
TEST_F(AccountServiceTest, ConnectionRecordsAreKeptOncePerSession) {
    MintedUser ada("ada", token("ada"));
    account::RemoteAccountInventory inventory(session, base, ada, clock);
    runTask(inventory.syncProfile({}, "ada"));
    const Uuid sessionId = Uuid::random(), device = Uuid::random();
    // These three calls name the same session. Nothing is compared here, but an error would leave
    // runTask and fail the test, so repeating a record must be accepted.
    runTask(inventory.recordConnection({}, kMacA, "ada-credential", device, sessionId, "iphone", "Phone", "ada"));
    runTask(inventory.recordConnection({}, kMacA, "ada-credential", device, sessionId, "iphone", "Phone", "ada"));
    runTask(inventory.importConnectionHistory({}, kMacA, "ada-credential", {{1, sessionId, device, "Phone", 5}}, "ada"));

    // Json::array makes the outer braces a list, while each inner group of name and value pairs
    // becomes an object. The first entry is the session recorded above and the second has a new
    // random id; its createdAtMs of -1 does not fail the request.
    const Json sessions = Json::array(
        {{{"deviceId", device.toLowerString()}, {"sessionId", sessionId.toLowerString()}, {"displayName", "Phone"},
          {"createdAtMs", 5}},
         {{"deviceId", device.toLowerString()}, {"sessionId", Uuid::random().toLowerString()}, {"displayName", "Phone"},
          {"createdAtMs", -1}}});
    const std::string path = "/v1/me/hosts/" + kMacA.toLowerString() + "/connections/import";
    // Of the two entries one is counted as imported. Sending the same list again counts none,
    // because both sessions are known by then.
    const auto first = send("POST", path, token("ada"), Json{{"hostCredential", "ada-credential"}, {"sessions", sessions}});
    EXPECT_EQ(first.second, (Json{{"imported", 1}}));
    const auto again = send("POST", path, token("ada"), Json{{"hostCredential", "ada-credential"}, {"sessions", sessions}});
    EXPECT_EQ(again.second, (Json{{"imported", 0}}));
    // A sessions value that is not a list is refused as a bad request.
    EXPECT_EQ(send("POST", path, token("ada"), Json{{"hostCredential", "ada-credential"}, {"sessions", 3}}).first, 400);
}

// Builds a published host and an accepted pairing for Ada's Mac, then checks who may ask for its
// previous owner and release it. The Mac's id alone is not enough; its credential is needed.
TEST_F(AccountServiceTest, OnlyTheMacItselfLearnsAndReleasesItsPreviousOwner) {
    MintedUser ada("ada", token("ada")), bob("bob", token("bob")), carol("carol", token("carol"));
    defaults::InMemoryDefaults defaults;
    account::EndpointRegistry adaRegistry(session, "p", {base, base, std::nullopt}, ada, defaults, clock);
    account::RemoteAccountInventory adaInventory(session, base, ada, clock), bobInventory(session, base, bob, clock),
        carolInventory(session, base, carol, clock);
    runTask(adaInventory.syncProfile({}, "ada"));
    runTask(adaRegistry.publishHostEndpoint({}, *Url::parse("https://ada.example:8443"), kMacA, "Ada's Mac", "ada"));
    const auto code = runTask(adaInventory.registerPairCode({}, kMacA, "ada-credential", "ada"));
    runTask(bobInventory.requestPairing({}, kMacB, "bob-credential", code, "bob"));
    const auto pairing = runTask(adaInventory.fetchPairSnapshot({}, kMacA, "ada-credential", "ada")).pairedMacs.at(0);
    runTask(adaInventory.respondToPairing({}, kMacA, pairing.id, "ada-credential", false, "ada"));

    const auto ask = [&](const std::string &uid, const char *call, Json body) {
        return send("POST", std::string("/v1/hosts/") + call, token(uid), body);
    };
    const Json invented{{"hostDeviceId", kMacA.toLowerString()}, {"hostCredential", "invented"}};
    // A third account that knows the Mac's id learns nothing and removes nothing, not even after
    // naming the Mac with its invented credential first.
    EXPECT_EQ(ask("carol", "previous-owner/user", invented).first, 403);
    EXPECT_EQ(inventoryError(carolInventory.fetchPairSnapshot({}, kMacA, "invented", "carol")).userText(),
              "This Mac's installation credential is not valid.");
    EXPECT_EQ(ask("carol", "previous-owner/user", invented).first, 403);
    EXPECT_EQ(ask("carol", "release-previous", invented).first, 403);
    // Leaving the credential out gets the same 403 as a wrong one.
    EXPECT_EQ(ask("carol", "release-previous", Json{{"hostDeviceId", kMacA.toLowerString()}}).first, 403);
    // Ada's host and Bob's accepted pairing are still there, so the refused calls changed nothing.
    // The at call throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(runTask(adaRegistry.listHosts({}, "ada")).size(), 1u);
    EXPECT_EQ(runTask(bobInventory.fetchPairSnapshot({}, kMacB, "bob-credential", "bob")).pairedMacs.at(0).state,
              "accepted");

    // The Mac itself, moved to Dave's account, names its own credential.
    const Json own{{"hostDeviceId", kMacA.toLowerString()}, {"hostCredential", "ada-credential"}};
    // The expected address is the one token() mints for Ada, her uid followed by @example.com.
    EXPECT_EQ(ask("dave", "previous-owner/user", own),
              (std::pair<int, Json>{200, {{"user", {{"uid", "ada"}, {"email", "ada@example.com"}}}}}));
    // Bob is paired with this Mac but never owned it, so naming him is refused even with the right
    // credential. The body is a copy, since own is sent again unchanged at the end.
    Json releaseBob = own;
    releaseBob["previousOwnerId"] = "bob";
    EXPECT_EQ(ask("dave", "release-previous", releaseBob).first, 403);
    Json releaseAda = own;
    releaseAda["previousOwnerId"] = "ada";
    EXPECT_EQ(ask("dave", "release-previous", releaseAda).first, 200);
    // Releasing the owner removes both the host entry and the pairing, so the Mac also leaves
    // Bob's list.
    EXPECT_TRUE(runTask(adaRegistry.listHosts({}, "ada")).empty());
    EXPECT_TRUE(runTask(bobInventory.fetchPairSnapshot({}, kMacB, "bob-credential", "bob")).pairedMacs.empty());
    // With no previous owner left the answer is still 200, with an empty object and not an error.
    EXPECT_EQ(ask("dave", "previous-owner/user", own), (std::pair<int, Json>{200, Json::object()}));
}

// Wrong pair codes lock the guessing account for a while, whatever it sends next, and leave other
// accounts alone.
TEST_F(AccountServiceTest, PairCodeGuessesAreSlowed) {
    MintedUser ada("ada", token("ada"));
    account::RemoteAccountInventory adaInventory(session, base, ada, clock);
    const auto code = runTask(adaInventory.registerPairCode({}, kMacA, "ada-credential", "ada"));
    // Each account asks from its own Mac: bob uses kMacB and any other uid kMacC.
    const auto guess = [&](const std::string &uid, const std::string &text) {
        const Uuid &mac = uid == "bob" ? kMacB : kMacC;
        return exchange("POST", "/v1/me/hosts/" + mac.toLowerString() + "/pairing/request", token(uid),
                        Json{{"hostCredential", uid + "-credential"}, {"code", text}});
    };
    // Six wrong codes, GUESS000 to GUESS005, are each answered as not found.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(guess("bob", "GUESS00" + std::to_string(i)).status, 404);
    // The seventh attempt carries the right code and is still refused, so the lock does not reveal
    // that the code was right.
    const auto locked = guess("bob", code);
    EXPECT_EQ(locked.status, 429);
    // A missing header reads as 0 and fails the check, so a locked reply must name a wait of at
    // least one second.
    EXPECT_GE(locked.header("Retry-After").value_or("0").toInt(), 1);
    EXPECT_EQ(guess("carol", code).status, 200) << "another account is not locked out";
}

// The application takes a deletion as done only when the service answers 200 with "completed".
TEST_F(AccountServiceTest, ADeletionIsAnsweredAsTheApplicationConfirmsIt) {
    // This uid has stored nothing before, so deleting an account without records is also answered
    // as completed.
    const auto [status, body] = send("DELETE", "/v1/me", token("uid-1"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, (Json{{"status", "completed"}}));
}

// A missing, malformed, expired or foreign token gives 401, while a good token with an unverified
// address gives 403. The last checks use a valid token, so their 400 and 404 come from the request
// itself.
TEST_F(AccountServiceTest, EveryRequestNeedsAValidVerifiedToken) {
    struct Row {
        const char *name;
        std::optional<std::string> bearer;
        int status;
    };
    const Row rows[] = {
        {"no token", std::nullopt, 401},
        {"not a token", "abc.def.ghi", 401},
        {"expired", token("ada", true, -5), 401},
        {"unverified address", token("ada", false), 403},
        {"another audience", keys.sign({{"iss", cloud.issuer().toStdString()}, {"aud", "other"}, {"sub", "ada"},
                                        {"exp", QDateTime::currentSecsSinceEpoch() + 60}, {"email_verified", true}})
                                 .toStdString(),
         401},
        {"valid", token("ada"), 200},
    };
    // Each row is tried on a read and on a write, so the check is not tied to one route or method.
    for (const auto &row : rows) {
        EXPECT_EQ(send("GET", "/v1/me/hosts", row.bearer).first, row.status) << row.name;
        EXPECT_EQ(send("POST", "/v1/me/profile/sync", row.bearer).first, row.status) << row.name;
    }
    // Bad input.
    EXPECT_EQ(send("PATCH", "/v1/me/hosts/not-a-uuid", token("ada"), Json::object()).first, 400);
    // The Mac id in the path and in the body agree, which leaves the plain http endpoint as the
    // reason for the 400.
    EXPECT_EQ(send("PATCH", "/v1/me/hosts/" + kMacA.toLowerString(), token("ada"),
                   Json{{"fields", {{"endpoint", {{"stringValue", "http://plain"}}},
                                    {"hostDeviceId", {{"stringValue", kMacA.toLowerString()}}}}}})
                  .first,
              400);
    EXPECT_EQ(send("GET", "/v1/nothing", token("ada")).first, 404);
}

}  // namespace
}  // namespace tolvan::cloud
