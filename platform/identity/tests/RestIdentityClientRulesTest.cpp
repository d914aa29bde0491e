// The client's own rules, against a scripted identity service on loopback.
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "identity/IdentityError.h"
#include "identity/RestIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace tolvan::identity {
namespace {

using async::runTask;
using http::CapturedRequest;
using http::ScriptedResponse;
using Json = nlohmann::json;

// An error answer in the service's JSON shape. The message is what the client turns into a code;
// the HTTP status is 400 whatever the message.
ScriptedResponse refusal(const char *message) {
    return ScriptedResponse::json(
        400, QByteArray::fromStdString(Json{{"error", {{"code", 400}, {"message", message}}}}.dump()));
}

// A service whose answers are kept per path; a path can be given a queue of answers to give first.
class RestIdentityClientRulesTest : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the server and the HTTP client
    // take the clock, and the client below takes the HTTP client, the keychain and the server's
    // address, so it has to come last.
    async::ManualClock clock;
    http::HttpTestServer server{clock};
    http::NetworkHttpClient http{clock};
    keychain::InMemoryKeychain keychain;
    // Counts the answers given at "/token", refusals included, and numbers the ID tokens handed
    // out there.
    int refreshes = 0;
    std::map<QByteArray, std::vector<ScriptedResponse>> next;  // by path, first answers first

    RestIdentityClient client{http, keychain, clock,
                              {server.baseUrl() + "/v1", server.baseUrl() + "/v2", server.baseUrl() + "/token", "key-1"}};

    void SetUp() override {
        server.setHandler([this](const CapturedRequest &request) { return answer(request); });
    }
    // Queued answers go first; once a path's queue is empty, the standing answers below apply
    // again. A test therefore scripts just the calls that should differ.
    ScriptedResponse answer(const CapturedRequest &request) {
        // Looking up a path without a queue adds an empty one, which has no effect on the answers.
        if (auto &queued = next[request.target]; !queued.empty()) {
            auto response = queued.front();
            queued.erase(queued.begin());
            // A scripted refusal is a refresh attempt as well, so it has to be counted here,
            // outside the standing answer.
            if (request.target == "/token") ++refreshes;
            return response;
        }
        // Sign-ins hand out "id-0", while the first refresh hands out "id-1", so a test can tell
        // from the token whether a refresh took place.
        if (request.target == "/v1/accounts:signUp" || request.target == "/v1/accounts:signInWithPassword" ||
            request.target == "/v1/accounts:signInWithIdp")
            return ScriptedResponse::json(200, R"({"localId":"u1","idToken":"id-0","refreshToken":"r-1","expiresIn":"3600"})");
        if (request.target == "/v1/accounts:lookup")
            return ScriptedResponse::json(200, R"({"users":[{"localId":"u1","email":"ada@example.com",)"
                                               R"("emailVerified":true,"providerUserInfo":[{"providerId":"password"}]}]})");
        if (request.target == "/token") {
            // Raised before use, so the number in the token equals the count of refreshes so far.
            ++refreshes;
            return ScriptedResponse::json(200, QByteArray::fromStdString(
                                                   Json{{"id_token", "id-" + std::to_string(refreshes)},
                                                        {"refresh_token", "r-1"},
                                                        {"expires_in", "3600"}}
                                                       .dump()));
        }
        if (request.target == "/v1/accounts:sendOobCode" || request.target == "/v1/accounts:delete" ||
            request.target == "/v2/accounts:revokeToken")
            return ScriptedResponse::json(200, "{}");
        // A request to an unexpected path fails visibly instead of getting an empty success.
        return ScriptedResponse::json(404, R"({"error":{"code":404,"message":"Not Found"}})");
    }
    std::vector<QByteArray> targets() const {
        std::vector<QByteArray> list;
        for (const auto &r : server.requests()) list.push_back(r.target);
        return list;
    }
    static Json bodyOf(const CapturedRequest &request) { return Json::parse(request.body.toStdString()); }
    template <class T>
    static int codeOf(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const IdentityError &e) {
            return e.code();
        }
        return 0;
    }
};

TEST_F(RestIdentityClientRulesTest, EveryCallCarriesTheApiKeyAndGoesToItsPath) {
    runTask(client.createUser({}, "ada@example.com", "secret1"));
    runTask(client.sendEmailVerification({}, {"https://web.example/?status=verification-complete", false}));
    // Forcing a refresh is what brings "/token" into the list below; the token from sign-up would
    // still be valid.
    runTask(client.idToken({}, true));
    runTask(client.revokeAppleToken({}, "code-1", "https://functions.example/appleSignInCallback"));
    runTask(client.deleteUser({}));

    // Creating a user takes two requests, the sign-up and a lookup of the user's facts. The other
    // calls take one each, which makes six.
    EXPECT_EQ(targets(), (std::vector<QByteArray>{"/v1/accounts:signUp", "/v1/accounts:lookup",
                                                  "/v1/accounts:sendOobCode", "/token", "/v2/accounts:revokeToken",
                                                  "/v1/accounts:delete"}));
    for (const auto &request : server.requests()) {
        SCOPED_TRACE(request.target.toStdString());
        EXPECT_EQ(request.header("X-Goog-Api-Key"), "key-1");
        EXPECT_FALSE(request.target.contains('?')) << "the key stays out of the URL";
    }
    // Index 4 is the revocation, the fifth request. It carries "id-1" because the forced refresh
    // replaced the "id-0" of the sign-up.
    const auto revoke = bodyOf(server.requests()[4]);
    EXPECT_EQ(revoke, (Json{{"idToken", "id-1"},
                            {"providerId", "apple.com"},
                            {"tokenType", "CODE"},
                            {"token", "code-1"},
                            {"redirectUri", "https://functions.example/appleSignInCallback"}}));
    // Deleting the account also ends the local session.
    EXPECT_FALSE(client.currentUser());
}

TEST_F(RestIdentityClientRulesTest, AProviderSignInThatGetsNoTokensFailsWithItsCase) {
    struct Row {
        const char *name;
        const char *answer;
        int code;
    };
    // These answers arrive with status 200, so the client has to find the failure in the body. The
    // last row has a user id but neither an error nor tokens, which must not count as a sign-in.
    const Row rows[] = {
        {"NeedsConfirmation", R"({"email":"ada@example.com","needConfirmation":true,"providerId":"apple.com"})",
         code::emailAlreadyInUse},
        {"AlreadyLinked", R"({"errorMessage":"FEDERATED_USER_ID_ALREADY_LINKED"})", code::credentialAlreadyInUse},
        {"EmailExists", R"({"errorMessage":"EMAIL_EXISTS"})", code::emailAlreadyInUse},
        {"NoTokens", R"({"localId":"u1"})", code::internalError},
    };
    ProviderCredential apple{"apple.com", "apple-token", "nonce", {}, {}, {}, {}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One queued answer per row is used up by one sign-in, so the rows do not affect each
        // other.
        next["/v1/accounts:signInWithIdp"].push_back(ScriptedResponse::json(200, row.answer));
        EXPECT_EQ(codeOf(client.signIn({}, apple)), row.code);
        EXPECT_FALSE(client.currentUser());
    }
}

TEST_F(RestIdentityClientRulesTest, TheServicesErrorNamesHaveTheirCodes) {
    // Some rows have an explanation after " : ", where the name in front decides the code. "The
    // request is missing" is the beginning of the API key message and must not match it; unknown
    // and empty messages fall back to internalError.
    const std::pair<const char *, int> rows[] = {
        {"MISSING_PASSWORD", code::wrongPassword},
        {"MISSING_EMAIL", code::missingEmail},
        {"MISSING_ID_TOKEN", code::invalidUserToken},
        {"FEDERATED_USER_ID_ALREADY_LINKED", code::credentialAlreadyInUse},
        {"The request is missing a valid API key.", code::invalidApiKey},
        {"API key not valid. Please pass a valid API key.", code::invalidApiKey},
        {"WEAK_PASSWORD : Password should be at least 6 characters", code::weakPassword},
        {"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled", code::tooManyRequests},
        {"INVALID_LOGIN_CREDENTIALS", code::invalidCredential},
        {"TOKEN_EXPIRED", code::userTokenExpired},
        {"The request is missing", code::internalError},
        {"SOMETHING_NEW", code::internalError},
        {"", code::internalError},
    };
    for (const auto &[message, expected] : rows) {
        EXPECT_EQ(codeForServiceError(message), expected) << message;
        // Keeps the two functions in step: a code that the mapping returns must also be accepted
        // by isKnownCode().
        EXPECT_TRUE(isKnownCode(expected));
    }
    EXPECT_FALSE(isKnownCode(17012));
}

TEST_F(RestIdentityClientRulesTest, ARefusedTokenIsDroppedAndRefreshedOnceBeforeTheCallIsSentAgain) {
    runTask(client.signIn({}, "ada@example.com", "secret1"));
    // Comes from the sign-in answer without a request to "/token", so `refreshes` is still 0 here.
    EXPECT_EQ(runTask(client.idToken({}, false)), "id-0");

    // The service revoked the cached token: one refresh, and the call goes through.
    next["/v1/accounts:lookup"] = {refusal("TOKEN_EXPIRED")};
    // The queue holds one refusal, so the lookup sent again after the refresh gets the standing
    // answer and succeeds.
    EXPECT_EQ(runTask(client.reloadUser({})).uid, "u1");
    EXPECT_EQ(refreshes, 1);
    // The newest request is the repeated lookup, and it has to carry the new token, not the
    // refused one.
    const auto &retried = server.requests().back();
    EXPECT_EQ(bodyOf(retried)["idToken"], "id-1");
    EXPECT_EQ(runTask(client.idToken({}, false)), "id-1") << "the refused token is never handed out again";

    // Refused again after the refresh: no second refresh, no loop.
    next["/v1/accounts:sendOobCode"] = {refusal("INVALID_ID_TOKEN"), refusal("INVALID_ID_TOKEN")};
    // The first refusal triggers the second refresh of this test, from 1 to 2, and the second
    // refusal meets the repeated call. That one is reported to the caller, and the session stays.
    EXPECT_EQ(codeOf(client.sendEmailVerification({}, {"https://web.example/", false})), code::invalidUserToken);
    EXPECT_EQ(refreshes, 2);
    EXPECT_TRUE(client.currentUser()) << "only a refused refresh ends the session";

    // Other refusals are not about the token: no refresh.
    next["/v1/accounts:lookup"] = {refusal("USER_DISABLED")};
    // The count stays at 2: a disabled account would not be helped by a new token, so the refusal
    // goes straight to the caller.
    EXPECT_EQ(codeOf(client.reloadUser({})), code::userDisabled);
    EXPECT_EQ(refreshes, 2);
}

TEST_F(RestIdentityClientRulesTest, ARefusedRefreshSignsOut) {
    runTask(client.signIn({}, "ada@example.com", "secret1"));
    // Signing in stores one entry, which gives the check for 0 at the end its meaning.
    ASSERT_EQ(keychain.size(), 1u);
    next["/v1/accounts:lookup"] = {refusal("TOKEN_EXPIRED")};
    next["/token"] = {refusal("INVALID_REFRESH_TOKEN")};
    // The caller gets the code of the refused refresh, invalidUserToken, and not the
    // userTokenExpired of the lookup that led to it.
    EXPECT_EQ(codeOf(client.reloadUser({})), code::invalidUserToken);
    EXPECT_FALSE(client.currentUser());
    // The stored entry has to go too, or a later start would restore a session that the service
    // refuses.
    EXPECT_EQ(keychain.size(), 0u);
}

TEST_F(RestIdentityClientRulesTest, AnEmptyPasswordNeverLeavesTheClient) {
    // The two calls report different codes for the same empty password: too weak when choosing
    // one, wrong when using one.
    EXPECT_EQ(codeOf(client.createUser({}, "ada@example.com", "")), code::weakPassword);
    EXPECT_EQ(codeOf(client.signIn({}, "ada@example.com", "")), code::wrongPassword);
    EXPECT_TRUE(server.requests().empty());
    runTask(client.signIn({}, "ada@example.com", "secret1"));
    ProviderCredential password{"password", {}, {}, "ada@example.com", "", {}, {}};
    EXPECT_EQ(codeOf(client.reauthenticate({}, password)), code::wrongPassword);
    // Both requests belong to the successful sign-in, the password check and the lookup; the
    // re-authentication with an empty password added none.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(client.currentUser());
}

}  // namespace
}  // namespace tolvan::identity
