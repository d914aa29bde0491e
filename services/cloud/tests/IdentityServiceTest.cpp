#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "testing/LocalCloud.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;

class IdentityServiceTest : public testing::Test {
protected:
    QTemporaryDir dir;
    LocalCloud cloud{dir.path()};
    async::ManualClock clock;
    http::NetworkHttpClient client{clock, {cloud.caCertificate()}};

    std::pair<int, Json> send(QByteArray method, const QString &url, std::optional<Json> body = {}) {
        http::HttpRequest request{method, url, {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", LocalCloud::apiKey().toUtf8()}}, {}, std::chrono::seconds(30)};
        if (body) request.body = QByteArray::fromStdString(body->dump());
        const auto response = async::runTask(client.send(request, {}));
        return {response.status, Json::parse(response.body.toStdString(), nullptr, false)};
    }
    std::pair<int, Json> post(const char *call, const Json &body) {
        return send("POST", cloud.identityUrl() + "/accounts:" + call, body);
    }
    static std::string errorOf(const std::pair<int, Json> &reply) {
        return reply.second.contains("error") ? reply.second["error"]["message"].get<std::string>() : "";
    }
    Json signUp(const std::string &email = "ada@example.com") {
        const auto reply = post("signUp", {{"email", email}, {"password", "secret1"}, {"returnSecureToken", true}});
        EXPECT_EQ(reply.first, 200) << reply.second.dump();
        return reply.second;
    }
};

Json payloadOf(const std::string &token) {
    const auto parts = QByteArray::fromStdString(token).split('.');
    return Json::parse(QByteArray::fromBase64(parts.at(1), QByteArray::Base64UrlEncoding).toStdString());
}

// The RSA public key of a JSON web key.
EVP_PKEY *keyOf(const Json &jwk) {
    const auto number = [&](const char *member) {
        const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString(jwk[member].get<std::string>()),
                                                  QByteArray::Base64UrlEncoding);
        return BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), static_cast<int>(bytes.size()),
                         nullptr);
    };
    BIGNUM *n = number("n"), *e = number("e");
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return key;
}

bool signatureVerifies(const std::string &token, const Json &jwk) {
    const auto dot = token.rfind('.');
    const auto input = token.substr(0, dot);
    const auto signature = QByteArray::fromBase64(QByteArray::fromStdString(token.substr(dot + 1)),
                                                  QByteArray::Base64UrlEncoding);
    EVP_PKEY *key = keyOf(jwk);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                                     static_cast<size_t>(signature.size()),
                                     reinterpret_cast<const unsigned char *>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(IdentityServiceTest, IdTokensVerifyWithThePublishedKeys) {
    const auto account = signUp("Ada@Example.com");
    const auto token = account["idToken"].get<std::string>();
    const auto [status, keys] = send("GET", cloud.identityUrl() + "/jwks.json");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(keys["keys"].size(), 1u);
    const auto &jwk = keys["keys"][0];
    EXPECT_EQ(jwk["kty"], "RSA");
    EXPECT_EQ(jwk["use"], "sig");
    EXPECT_EQ(jwk["alg"], "RS256");

    const auto header = Json::parse(
        QByteArray::fromBase64(QByteArray::fromStdString(token.substr(0, token.find('.'))), QByteArray::Base64UrlEncoding)
            .toStdString());
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_EQ(header["kid"], jwk["kid"]);
    EXPECT_TRUE(signatureVerifies(token, jwk));
    EXPECT_FALSE(signatureVerifies(token.substr(0, token.size() - 4) + "AAAA", jwk));

    const auto claims = payloadOf(token);
    EXPECT_EQ(claims["iss"], cloud.issuer().toStdString());
    EXPECT_EQ(claims["aud"], cloud.audience().toStdString());
    EXPECT_EQ(claims["sub"], account["localId"]);
    EXPECT_EQ(claims["email"], "ada@example.com");
    EXPECT_EQ(claims["firebase"], (Json{{"identities", {{"email", {"ada@example.com"}}}}, {"sign_in_provider", "password"}}));
    EXPECT_GT(claims["exp"].get<qint64>(), claims["iat"].get<qint64>());

    QFile file(dir.filePath("identity/jwks.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(file.readAll().toStdString()), keys) << "verifiers may also read the file";
}

TEST_F(IdentityServiceTest, RepeatedFailedSignInsAreRefusedForAWhile) {
    signUp();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(errorOf(post("signInWithPassword", {{"email", "ada@example.com"}, {"password", "wrong!"}})),
                  "INVALID_LOGIN_CREDENTIALS");
    const auto limited = post("signInWithPassword", {{"email", "ada@example.com"}, {"password", "secret1"}});
    EXPECT_EQ(limited.first, 400);
    EXPECT_TRUE(errorOf(limited).starts_with("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_EQ(errorOf(post("signInWithPassword", {{"email", "grace@example.com"}, {"password", "secret1"}})),
              "INVALID_LOGIN_CREDENTIALS")
        << "other addresses are not affected";
}

TEST_F(IdentityServiceTest, AVerificationLinkWorksOnceAndLeadsToTheContinueUrlItWasSentWith) {
    const auto account = signUp();
    ASSERT_EQ(post("sendOobCode", {{"requestType", "VERIFY_EMAIL"},
                                   {"idToken", account["idToken"]},
                                   {"continueUrl", "https://127.0.0.1:1/?status=verification-complete"}})
                  .first,
              200);
    const auto [status, outbox] = send("GET", cloud.baseUrl() + "/identity/outbox");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(outbox["messages"].size(), 1u);
    EXPECT_EQ(outbox["messages"][0]["to"], "ada@example.com");
    const auto link = QString::fromStdString(outbox["messages"][0]["link"].get<std::string>());

    const auto opened = async::runTask(
        client.send({"GET", link + "&continueUrl=https%3A%2F%2Fexample.org%2F", {}, {}, std::chrono::seconds(30)}, {}));
    EXPECT_EQ(opened.status, 302);
    EXPECT_EQ(opened.header("Location"), "https://127.0.0.1:1/?status=verification-complete");
    EXPECT_EQ(post("lookup", {{"idToken", account["idToken"]}}).second["users"][0]["emailVerified"], true);

    const auto again = async::runTask(client.send({"GET", link, {}, {}, std::chrono::seconds(30)}, {}));
    EXPECT_EQ(again.status, 400);
}

// The raw text of a token whose three parts are these texts, base64url-encoded.
std::string tokenOf(const std::string &header, const std::string &claims, const std::string &signature = "sig") {
    const auto part = [](const std::string &text) {
        return QByteArray::fromStdString(text)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    return part(header) + "." + part(claims) + "." + part(signature);
}

// Whatever a token holds, it is refused on every path that takes one, and the cloud goes on.
TEST_F(IdentityServiceTest, NoMalformedTokenEndsTheCloud) {
    const std::string claims = R"({"sub":"u1","iss":"x","aud":"y","exp":9999999999})";
    const std::string tokens[] = {
        tokenOf(R"({"alg":1})", claims),
        tokenOf(R"({"alg":"RS256","kid":1})", claims),
        tokenOf(R"({"alg":null,"kid":null})", claims),
        tokenOf(R"({"alg":["RS256"],"kid":{"k":1}})", claims),
        tokenOf(R"(["alg"])", claims),
        tokenOf(R"({"alg":"RS256"})", R"([1,2])"),
        tokenOf(R"({"alg":"none"})", claims, ""),
        std::string(12'000, 'A') + "." + std::string(10, 'A') + ".x",
        "a.b.c.d",
        "%%%.***.!!!",
    };
    for (const auto &token : tokens) {
        SCOPED_TRACE(token.substr(0, 80));
        for (const char *call : {"lookup", "delete"})
            EXPECT_EQ(errorOf(post(call, {{"idToken", token}})), "INVALID_ID_TOKEN");
        EXPECT_EQ(errorOf(post("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", token}})),
                  "INVALID_ID_TOKEN");
        EXPECT_EQ(errorOf(send("POST", cloud.identityV2Url() + "/accounts:revokeToken",
                               Json{{"idToken", token}, {"providerId", "apple.com"}, {"tokenType", "CODE"},
                                    {"token", "c"}, {"redirectUri", "https://x.example/cb"}})),
                  "INVALID_ID_TOKEN");
        const auto idp = post("signInWithIdp",
                              {{"postBody", "providerId=apple.com&nonce=n&id_token=" +
                                                QUrl::toPercentEncoding(QString::fromStdString(token)).toStdString()},
                               {"requestUri", "http://localhost"}});
        EXPECT_TRUE(errorOf(idp).starts_with("INVALID_IDP_RESPONSE")) << idp.second.dump();
        for (const char *path : {"/tolvanRemoteAccess/v1/me/hosts",
                                 "/firestore/v1/projects/p/databases/(default)/documents/users/u1/hosts/primary"}) {
            http::HttpRequest request{"GET", cloud.baseUrl() + path,
                                      {{"Authorization", "Bearer " + QByteArray::fromStdString(token)}}, {},
                                      std::chrono::seconds(30)};
            EXPECT_EQ(async::runTask(client.send(request, {})).status, 401) << path;
        }
    }
    EXPECT_EQ(send("GET", cloud.identityUrl() + "/jwks.json").first, 200) << "still answering";
}

// Hashing runs beside the main loop: the published keys answer while a burst of sign-ins hashes.
// Hashed on the loop itself, the key set would wait behind nearly all of them.
TEST_F(IdentityServiceTest, TheKeySetAnswersWhileSignInsHash) {
    constexpr int kSignIns = 32;
    // A client each, so that all sign-ins reach the cloud at once, and the key set has its own.
    std::vector<std::unique_ptr<http::NetworkHttpClient>> clients;
    std::vector<QCoro::Task<http::HttpResponse>> signIns;  // tasks start at once
    for (int i = 0; i < kSignIns; ++i) {
        const Json body{{"email", "user" + std::to_string(i) + "@example.com"}, {"password", "secret1"}};
        clients.push_back(std::make_unique<http::NetworkHttpClient>(clock, QList{cloud.caCertificate()}));
        signIns.push_back(clients.back()->send(
            {"POST", cloud.identityUrl() + "/accounts:signInWithPassword",
             {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", LocalCloud::apiKey().toUtf8()}},
             QByteArray::fromStdString(body.dump()), std::chrono::seconds(60)},
            {}));
    }
    http::NetworkHttpClient keysClient{clock, {cloud.caCertificate()}};
    const auto keys = async::runTask(
        keysClient.send({"GET", cloud.identityUrl() + "/jwks.json", {}, {}, std::chrono::seconds(30)}, {}));
    EXPECT_EQ(keys.status, 200);
    const auto answered = std::count_if(signIns.begin(), signIns.end(), [](const auto &t) { return t.isReady(); });
    EXPECT_LT(answered, kSignIns / 2) << "the key set waited behind the sign-ins' hashes";
    for (auto &task : signIns) EXPECT_EQ(async::runTask(std::move(task)).status, 400);
}

TEST_F(IdentityServiceTest, BadRequestsGetTheServicesErrorNames) {
    signUp();
    EXPECT_EQ(errorOf(post("signUp", {{"email", "ADA@example.com"}, {"password", "secret1"}})), "EMAIL_EXISTS");
    EXPECT_TRUE(errorOf(post("signUp", {{"email", "b@example.com"}, {"password", "12345"}})).starts_with("WEAK_PASSWORD"));
    EXPECT_EQ(errorOf(post("signUp", {{"email", "no-at-sign"}, {"password", "secret1"}})), "INVALID_EMAIL");
    EXPECT_EQ(errorOf(post("lookup", {{"idToken", "a.b.c"}})), "INVALID_ID_TOKEN");
    EXPECT_EQ(errorOf(send("POST", cloud.tokenUrl(), Json{{"grant_type", "refresh_token"}, {"refresh_token", "x"}})),
              "INVALID_REFRESH_TOKEN");
    // Only the project's own API key opens the API.
    http::HttpRequest otherKey{"POST", cloud.identityUrl() + "/accounts:signUp?key=another-key",
                               {{"Content-Type", "application/json"}}, R"({"email":"c@example.com","password":"secret1"})",
                               std::chrono::seconds(30)};
    const auto refused = async::runTask(client.send(otherKey, {}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body.toStdString())["error"]["message"],
              "API key not valid. Please pass a valid API key.");
    otherKey.url = cloud.identityUrl() + "/accounts:signUp?key=" + LocalCloud::apiKey();
    EXPECT_EQ(async::runTask(client.send(otherKey, {})).status, 200) << "the key may come in the query too";
}

}  // namespace
}  // namespace tolvan::cloud
