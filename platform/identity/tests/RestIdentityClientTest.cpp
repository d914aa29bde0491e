// Against a real tolvan-cloud on loopback.
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "identity/IdentityError.h"
#include "identity/RestIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "testing/LocalCloud.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvan::identity {
namespace {

using async::runTask;
using namespace std::chrono_literals;

// Runs the client against a server process with its own certificate and data folder. The folder is
// declared before the cloud that uses it, and the cloud before the HTTP client that trusts its
// certificate, so destruction in reverse order takes the users down first.
class RestIdentityClientTest : public testing::Test {
protected:
    QTemporaryDir dir;
    cloud::LocalCloud cloud{dir.path()};
    async::ManualClock clock;
    http::NetworkHttpClient http{clock, {cloud.caCertificate()}};
    keychain::InMemoryKeychain keychain;

    // Built from the fixture's shared keychain, so what one client stores there is available to
    // the next.
    std::unique_ptr<RestIdentityClient> makeClient() {
        return std::make_unique<RestIdentityClient>(http, keychain, clock,
                                                    cloud.identityEndpoints());
    }
    std::unique_ptr<RestIdentityClient> client = makeClient();

    // Gives 0 when the task succeeds, which the expected error codes below would not match.
    int codeOf(QCoro::Task<IdentityUser> task) {
        try {
            runTask(std::move(task));
        } catch (const IdentityError &e) {
            return e.code();
        }
        return 0;
    }
    // Follows the newest verification link of the outbox, as a browser would.
    void followVerificationLink() {
        // The service puts its mails into an outbox that can be read over HTTP, so no mail server
        // is needed. The newest message is the last in the list.
        const auto outbox = runTask(http.send({"GET", cloud.baseUrl() + "/identity/outbox", {}, {}, 30s}, {}));
        const auto messages = nlohmann::json::parse(outbox.body.toStdString())["messages"];
        ASSERT_FALSE(messages.empty());
        const auto link = QString::fromStdString(messages.back()["link"].get<std::string>());
        // Expects the redirect itself: status 302 shows that the link was accepted, and the page
        // it points to need not exist.
        EXPECT_EQ(runTask(http.send({"GET", link, {}, {}, 30s}, {})).status, 302);
    }
};

TEST_F(RestIdentityClientTest, SignUpVerifyThroughTheOutboxAndSignIn) {
    const auto created = runTask(client->createUser({}, "Ada@Example.com", "secret1"));
    EXPECT_EQ(created.email, "ada@example.com");
    EXPECT_FALSE(created.emailVerified);
    EXPECT_TRUE(created.providerIds.contains("password"));
    EXPECT_EQ(client->currentUser(), created);

    runTask(client->sendEmailVerification({}, {"https://127.0.0.1:1/?status=verification-complete", false}));
    followVerificationLink();
    // The link changed the account at the service, so the client learns of it by reloading.
    EXPECT_TRUE(runTask(client->reloadUser({})).emailVerified);

    client->signOut();
    EXPECT_FALSE(client->currentUser());
    EXPECT_EQ(keychain.size(), 0u);
    const auto signedIn = runTask(client->signIn({}, "ada@example.com", "secret1"));
    EXPECT_EQ(signedIn.uid, created.uid);
    // Comes from the service at sign-in, as signing out cleared the client's own copy.
    EXPECT_TRUE(signedIn.emailVerified);
}

TEST_F(RestIdentityClientTest, FailuresCarryTheServicesCodes) {
    runTask(client->createUser({}, "ada@example.com", "secret1"));
    EXPECT_EQ(codeOf(client->createUser({}, "ada@example.com", "secret1")), code::emailAlreadyInUse);
    // Uses a new address, so the short password is the sole reason for the refusal.
    EXPECT_EQ(codeOf(client->createUser({}, "grace@example.com", "123")), code::weakPassword);
    EXPECT_EQ(codeOf(client->signIn({}, "ada@example.com", "wrong-password")), code::invalidCredential);
    // An unknown address gets the same code as a wrong password, so the answer does not reveal
    // which accounts exist.
    EXPECT_EQ(codeOf(client->signIn({}, "nobody@example.com", "secret1")), code::invalidCredential);
    EXPECT_EQ(client->currentUser()->email, "ada@example.com") << "a failed sign-in keeps the user";

    // Nothing is expected to listen on port 1, so the connection fails before any service can
    // answer, and the client has to report that as networkError.
    RestIdentityClient offline(http, keychain, clock,
                               {"https://127.0.0.1:1/identity/v1", "https://127.0.0.1:1/identity/v2",
                                "https://127.0.0.1:1/t", cloud.apiKey()});
    EXPECT_EQ(codeOf(offline.signIn({}, "ada@example.com", "secret1")), code::networkError);
}

TEST_F(RestIdentityClientTest, TokensAreCachedUntilTheyRunOutOrARefreshIsForced) {
    runTask(client->createUser({}, "ada@example.com", "secret1"));
    const auto first = runTask(client->idToken({}, false));
    EXPECT_EQ(runTask(client->idToken({}, false)), first);
    const auto forced = runTask(client->idToken({}, true));
    EXPECT_NE(forced, first);
    EXPECT_EQ(runTask(client->idToken({}, false)), forced);
    // The manual clock moves on without waiting. The cached token is then close enough to its end
    // for the client to replace it without being forced.
    clock.advance(56min);
    EXPECT_NE(runTask(client->idToken({}, false)), forced) << "refreshed shortly before it runs out";
}

TEST_F(RestIdentityClientTest, TheSignedInUserSurvivesARestartThroughTheKeychain) {
    const auto created = runTask(client->createUser({}, "ada@example.com", "secret1"));
    // Drops the old client before the restart, so the user can come back only through the
    // keychain.
    client.reset();
    cloud.restart();
    // A new HTTP client brings no connections from before the restart, as in a freshly started
    // app.
    http::NetworkHttpClient freshHttp(clock, {cloud.caCertificate()});
    RestIdentityClient restarted(freshHttp, keychain, clock, cloud.identityEndpoints());
    // Available right after construction, before any request is awaited.
    EXPECT_EQ(restarted.currentUser(), created);
    EXPECT_FALSE(runTask(restarted.idToken({}, false)).isEmpty()) << "the kept refresh token still works";
    EXPECT_EQ(runTask(restarted.reloadUser({})).uid, created.uid);
}

TEST_F(RestIdentityClientTest, ADeletedUserIsGoneAndSignedOut) {
    runTask(client->createUser({}, "ada@example.com", "secret1"));
    runTask(client->deleteUser({}));
    EXPECT_FALSE(client->currentUser());
    // Signing in again proves that the account is gone at the service and not just in the client.
    EXPECT_EQ(codeOf(client->signIn({}, "ada@example.com", "secret1")), code::invalidCredential);
}

}  // namespace
}  // namespace tolvan::identity
