#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "testing/AppleBrowser.h"
#include "testing/LocalCloud.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using Decision = AppleBrowser::Decision;

const QString kRawNonce = QStringLiteral("raw-nonce-0123456789abcdefghijkl");

QString hashOf(const QString &nonce) {
    return QString::fromLatin1(QCryptographicHash::hash(nonce.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The callback parameters of the application's callback URL.
std::map<QString, QString> parametersOf(const QUrl &callback) {
    std::map<QString, QString> parameters;
    for (const auto &[key, value] : QUrlQuery(callback.fragment(QUrl::FullyEncoded)).queryItems(QUrl::FullyDecoded))
        parameters[key] = value;
    return parameters;
}

class AppleAuthorizationTest : public testing::Test {
protected:
    QTemporaryDir dir;
    // A bound of new accounts of one client's address that the tests reach.
    LocalCloud cloud{dir.path(), "https://127.0.0.1/identity/test-project", "test-project",
                     {"--max-new-accounts-per-address", "3"}};
    async::ManualClock clock;
    http::NetworkHttpClient client{clock, {cloud.caCertificate()}};
    AppleBrowser browser{client};

    QUrl authorizationUrl(const QString &redirectUri, const QString &clientId = "com.dovrel.tolvanremote.signin") {
        QUrl url(cloud.baseUrl() + "/auth/authorize");
        QUrlQuery query;
        query.addQueryItem("client_id", clientId);
        query.addQueryItem("redirect_uri", redirectUri);
        query.addQueryItem("response_type", "code id_token");
        query.addQueryItem("response_mode", "form_post");
        query.addQueryItem("scope", "name email");
        query.addQueryItem("state", "state-1");
        query.addQueryItem("nonce", hashOf(kRawNonce));
        url.setQuery(query);
        return url;
    }
    QUrl authorize(Decision decision = Decision::Consent, AppleBrowser::User user = {}) {
        return async::runTask(
            browser.authorize({}, authorizationUrl(cloud.baseUrl() + "/appleSignInCallback"), decision, user));
    }
    std::pair<int, Json> post(const char *call, const Json &body) { return postTo(cloud.identityUrl(), call, body); }
    std::pair<int, Json> postTo(const QString &base, const char *call, const Json &body) {
        http::HttpRequest request{"POST", base + "/accounts:" + call,
                                  {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", LocalCloud::apiKey().toUtf8()}}, QByteArray::fromStdString(body.dump()),
                                  std::chrono::seconds(30)};
        const auto response = async::runTask(client.send(request, {}));
        return {response.status, Json::parse(response.body.toStdString(), nullptr, false)};
    }
    std::pair<int, Json> signInWithIdp(const QString &idToken, const QString &nonce) {
        QUrlQuery postBody;
        postBody.addQueryItem("id_token", idToken);
        postBody.addQueryItem("providerId", "apple.com");
        postBody.addQueryItem("nonce", nonce);
        return post("signInWithIdp", {{"postBody", postBody.toString(QUrl::FullyEncoded).toStdString()},
                                      {"requestUri", "http://localhost"},
                                      {"returnSecureToken", true}});
    }
    // The error name, without the explanation after it.
    static std::string errorOf(const std::pair<int, Json> &reply) {
        if (!reply.second.contains("error")) return "";
        const auto message = reply.second["error"]["message"].get<std::string>();
        return message.substr(0, message.find(' '));
    }
};

TEST_F(AppleAuthorizationTest, ConsentSignsInWithTheTokenBoundToTheNonce) {
    const auto callback = authorize(Decision::Consent, {"Ada@Example.com", "Ada", "Lovelace"});
    EXPECT_EQ(callback.scheme(), "com.dovrel.tolvanremote.auth");
    const auto parameters = parametersOf(callback);
    EXPECT_EQ(parameters.at("state"), "state-1");
    EXPECT_FALSE(parameters.at("code").isEmpty());
    EXPECT_EQ(Json::parse(parameters.at("user").toStdString())["name"],
              (Json{{"firstName", "Ada"}, {"lastName", "Lovelace"}}));

    EXPECT_EQ(errorOf(signInWithIdp(parameters.at("id_token"), "another-nonce")), "INVALID_IDP_RESPONSE");
    const auto signedIn = signInWithIdp(parameters.at("id_token"), kRawNonce);
    ASSERT_EQ(signedIn.first, 200) << signedIn.second.dump();
    EXPECT_EQ(signedIn.second["email"], "ada@example.com");
    const auto user = post("lookup", {{"idToken", signedIn.second["idToken"]}}).second["users"][0];
    EXPECT_EQ(user["providerUserInfo"].size(), 1u);
    EXPECT_EQ(user["providerUserInfo"][0]["providerId"], "apple.com");
    EXPECT_TRUE(user["emailVerified"].get<bool>());

    // A second authorisation of the same Apple user signs in the same account, without a name.
    const auto again = parametersOf(authorize());
    EXPECT_FALSE(again.contains("user"));
    const auto second = signInWithIdp(again.at("id_token"), kRawNonce);
    ASSERT_EQ(second.first, 200);
    EXPECT_EQ(second.second["localId"], signedIn.second["localId"]);

    // The code revokes the authorisation once, only for its own user and with its redirect URI,
    // and only on the API's v2 path.
    const auto redirect = (cloud.baseUrl() + "/appleSignInCallback").toStdString();
    const auto revoke = [&](const QString &base, const QString &code, std::optional<std::string> redirectUri) {
        Json body{{"idToken", second.second["idToken"]}, {"providerId", "apple.com"}, {"tokenType", "CODE"},
                  {"token", code.toStdString()}};
        if (redirectUri) body["redirectUri"] = *redirectUri;
        return postTo(base, "revokeToken", body);
    };
    EXPECT_EQ(revoke(cloud.identityUrl(), again.at("code"), redirect).first, 404);
    EXPECT_EQ(errorOf(revoke(cloud.identityV2Url(), again.at("code"), std::nullopt)), "INVALID_IDP_RESPONSE");
    EXPECT_EQ(errorOf(revoke(cloud.identityV2Url(), again.at("code"), "https://elsewhere.example/cb")),
              "INVALID_IDP_RESPONSE");
    EXPECT_EQ(revoke(cloud.identityV2Url(), again.at("code"), redirect).first, 200);
    EXPECT_EQ(errorOf(revoke(cloud.identityV2Url(), again.at("code"), redirect)), "INVALID_IDP_RESPONSE");
}

TEST_F(AppleAuthorizationTest, CancelAndBadConsentComeBackAsErrorsWithTheState) {
    const auto cancelled = parametersOf(authorize(Decision::Cancel));
    EXPECT_EQ(cancelled.at("error"), "user_cancelled_authorize");
    EXPECT_EQ(cancelled.at("state"), "state-1");
    EXPECT_FALSE(cancelled.contains("id_token"));
    const auto bad = parametersOf(authorize(Decision::Consent, {"not-an-address", {}, {}}));
    EXPECT_EQ(bad.at("error"), "invalid_request");
}

TEST_F(AppleAuthorizationTest, RequestsOfAnotherClientOrRedirectAreNotServed) {
    for (const auto &url : {authorizationUrl("https://elsewhere.invalid/appleSignInCallback"),
                            authorizationUrl(cloud.baseUrl() + "/appleSignInCallback", "other.client")}) {
        http::HttpRequest open;
        open.url = url.toString(QUrl::FullyEncoded);
        const auto page = async::runTask(client.send(open, {}));
        EXPECT_EQ(page.status, 400);
        EXPECT_FALSE(page.body.contains("<form")) << page.body.toStdString();
    }
}

TEST_F(AppleAuthorizationTest, OnlyTheStandInsAppleTokensSignIn) {
    // An ID token of the identity half has the cloud's signature but is not an Apple token.
    const auto account = post("signUp", {{"email", "bob@example.com"}, {"password", "secret1"}, {"returnSecureToken", true}});
    ASSERT_EQ(account.first, 200);
    EXPECT_EQ(errorOf(signInWithIdp(QString::fromStdString(account.second["idToken"]), kRawNonce)),
              "INVALID_IDP_RESPONSE");
    // An Apple user whose address already has a password account does not take it over: the
    // answer, as the service gives it, has no tokens and asks for the account's own sign-in.
    const auto parameters = parametersOf(authorize(Decision::Consent, {"bob@example.com", {}, {}}));
    const auto existing = signInWithIdp(parameters.at("id_token"), kRawNonce);
    EXPECT_EQ(existing.first, 200);
    EXPECT_EQ(existing.second.value("needConfirmation", false), true);
    EXPECT_EQ(existing.second["email"], "bob@example.com");
    EXPECT_FALSE(existing.second.contains("idToken"));
    EXPECT_FALSE(existing.second.contains("refreshToken"));
    EXPECT_FALSE(existing.second.contains("localId")) << "the other account's id is not given away";
    // ...and the password account still signs in; an Apple account has no password.
    EXPECT_EQ(post("signInWithPassword", {{"email", "bob@example.com"}, {"password", "secret1"}}).first, 200);
    const auto apple = parametersOf(authorize(Decision::Consent, {"carol@example.com", {}, {}}));
    ASSERT_EQ(signInWithIdp(apple.at("id_token"), kRawNonce).first, 200);
    EXPECT_EQ(errorOf(post("signInWithPassword", {{"email", "carol@example.com"}, {"password", ""}})),
              "MISSING_PASSWORD");
    EXPECT_EQ(errorOf(post("signInWithPassword", {{"email", "carol@example.com"}, {"password", "x"}})),
              "INVALID_LOGIN_CREDENTIALS");
}

// A first Apple sign-in makes an account, and so counts against the client's address as a
// sign-up does; an Apple user with an account signs in beyond the bound.
TEST_F(AppleAuthorizationTest, FirstAppleSignInsCountAgainstTheAddressesNewAccounts) {
    ASSERT_EQ(post("signUp", {{"email", "bob@example.com"}, {"password", "secret1"}}).first, 200);
    const auto ada = parametersOf(authorize(Decision::Consent, {"ada@example.com", {}, {}}));
    ASSERT_EQ(signInWithIdp(ada.at("id_token"), kRawNonce).first, 200);
    const auto carol = parametersOf(authorize(Decision::Consent, {"carol@example.com", {}, {}}));
    ASSERT_EQ(signInWithIdp(carol.at("id_token"), kRawNonce).first, 200);  // the bound
    const auto dave = parametersOf(authorize(Decision::Consent, {"dave@example.com", {}, {}}));
    const auto refused = signInWithIdp(dave.at("id_token"), kRawNonce);
    EXPECT_EQ(refused.first, 400);
    EXPECT_EQ(errorOf(refused), "TOO_MANY_ATTEMPTS_TRY_LATER");
    EXPECT_FALSE(refused.second.contains("idToken"));
    EXPECT_EQ(errorOf(post("signUp", {{"email", "erin@example.com"}, {"password", "secret1"}})),
              "TOO_MANY_ATTEMPTS_TRY_LATER");
    const auto again = parametersOf(authorize(Decision::Consent, {"ada@example.com", {}, {}}));
    EXPECT_EQ(signInWithIdp(again.at("id_token"), kRawNonce).first, 200);
}

}  // namespace
}  // namespace tolvan::cloud
