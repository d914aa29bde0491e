#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "testing/LocalCloud.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <QFile>
#include <QTemporaryDir>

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
        http::HttpRequest request{method, url, {{"Content-Type", "application/json"}}, {}, std::chrono::seconds(30)};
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

TEST_F(IdentityServiceTest, BadRequestsGetTheServicesErrorNames) {
    signUp();
    EXPECT_EQ(errorOf(post("signUp", {{"email", "ADA@example.com"}, {"password", "secret1"}})), "EMAIL_EXISTS");
    EXPECT_TRUE(errorOf(post("signUp", {{"email", "b@example.com"}, {"password", "12345"}})).starts_with("WEAK_PASSWORD"));
    EXPECT_EQ(errorOf(post("signUp", {{"email", "no-at-sign"}, {"password", "secret1"}})), "INVALID_EMAIL");
    EXPECT_EQ(errorOf(post("lookup", {{"idToken", "a.b.c"}})), "INVALID_ID_TOKEN");
    EXPECT_EQ(errorOf(send("POST", cloud.tokenUrl(), Json{{"grant_type", "refresh_token"}, {"refresh_token", "x"}})),
              "INVALID_REFRESH_TOKEN");
}

}  // namespace
}  // namespace tolvan::cloud
