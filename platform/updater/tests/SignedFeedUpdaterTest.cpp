/*
 * Tests the signed update feed with real Ed25519 signatures from a key pair generated in each
 * test. Small builders make the release JSON and its envelope separately, so a test can pair any
 * release with any signature. The first test feeds documents straight to the reader, the second
 * goes through the updater and a local HTTPS server, and the last compares versions without any
 * feed.
 */
#include "updater/SignedFeedUpdater.h"

#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace tolvan::updater {
namespace {

// An Ed25519 key pair made for the test run.
class SigningKey {
public:
    SigningKey() {
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY *key = nullptr;
        EVP_PKEY_keygen(context.get(), &key);
        m_key.reset(key);
    }
    // OpenSSL takes the buffer's size in `size` and writes back the length used; a raw Ed25519
    // public key is 32 bytes.
    QByteArray publicKey() const {
        size_t size = 32;
        QByteArray raw(32, '\0');
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()), &size);
        return raw;
    }
    // Mirrors the verification: no digest, one call over the whole message, and a signature of 64
    // bytes.
    QByteArray sign(const QByteArray &message) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        size_t size = 64;
        QByteArray signature(64, '\0');
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()), static_cast<size_t>(message.size()));
        return signature;
    }

private:
    // The deleter is a function pointer, so the pointer cannot be default-constructed and needs
    // this initializer.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, &EVP_PKEY_free};
};

// The same page gives the same bytes on each call, since QJsonObject keeps its keys sorted and the
// output is compact. The tests rely on this when they sign one call's result and send another's.
QByteArray release(const QString &page = QStringLiteral("https://tolvan-remote.example/download")) {
    return QJsonDocument(QJsonObject{{"version", "1.4.0"}, {"build", "52"}, {"downloadPage", page}})
        .toJson(QJsonDocument::Compact);
}

// The signature is taken as given and not checked against the release, which lets the cases below
// build mismatched pairs.
QByteArray feed(const QByteArray &release, const QByteArray &signature) {
    return QJsonDocument(QJsonObject{{"release", QString::fromLatin1(release.toBase64())},
                                     {"signature", QString::fromLatin1(signature.toBase64())}})
        .toJson(QJsonDocument::Compact);
}

TEST(SignedFeedTest, OnlyAVerifiedReleaseIsBelieved) {
    const SigningKey key, other;
    const auto signedRelease = feed(release(), key.sign(release()));
    const auto believed = readSignedFeed(signedRelease, key.publicKey());
    EXPECT_EQ(believed.version, "1.4.0");
    EXPECT_EQ(believed.build, "52");
    EXPECT_EQ(believed.downloadPage, QUrl("https://tolvan-remote.example/download"));

    QByteArray tampered = release();
    // The changed release is still well-formed, so only the signature check can refuse it.
    tampered.replace("1.4.0", "9.4.0");
    // The expected text shows which check refused the document. The plain http page is signed
    // correctly, so it passes verification and fails only at the page check, with the "malformed"
    // text.
    const struct {
        const char *what;
        QByteArray document;
        QByteArray publicKey;
        const char *error;
    } cases[] = {
        {"another key", signedRelease, other.publicKey(), "The update feed's signature does not verify."},
        {"a changed release", feed(tampered, key.sign(release())), key.publicKey(),
         "The update feed's signature does not verify."},
        {"no signature", feed(release(), {}), key.publicKey(), "The update feed's signature does not verify."},
        {"a plain download page, signed",
         feed(release("http://tolvan-remote.example/download"), key.sign(release("http://tolvan-remote.example/download"))),
         key.publicKey(), "The update feed is malformed."},
        {"no JSON", "<html>", key.publicKey(), "The update feed is malformed."},
        {"no base64", R"({"release": "!!", "signature": "AAAA"})", key.publicKey(), "The update feed is malformed."},
    };
    for (const auto &c : cases) {
        try {
            readSignedFeed(c.document, c.publicKey);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << " was believed";
        } catch (const UpdaterError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

TEST(SignedFeedTest, FetchedOverHttpsOnly) {
    const SigningKey key;
    const http::TestCertificateAuthority ca;
    async::SystemClock clock;
    http::HttpTestServer server(clock, ca);
    // The client is given the certificate of the same authority the server was built with, so that
    // it can accept the server's certificate.
    auto client = std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{ca.certificate()});
    // Two answers for two fetches: the first gives the release, the second a 404, which the
    // updater must report as an UpdaterError.
    server.enqueue(http::ScriptedResponse::json(200, feed(release(), key.sign(release()))));
    server.enqueue(http::ScriptedResponse::json(404, "{}"));

    // The updater's constructor refuses anything but https, so this line also shows that the
    // server's base URL is https.
    SignedFeedUpdater updater(client, QUrl(server.baseUrl() + "/feed.json"), key.publicKey());
    EXPECT_EQ(async::runTask(updater.latestRelease({})).version, "1.4.0");
    EXPECT_EQ(server.requests().back().target, "/feed.json");
    EXPECT_THROW(async::runTask(updater.latestRelease({})), UpdaterError);

    // The constructor throws before any request is made, so nothing has to listen on this port.
    EXPECT_THROW(SignedFeedUpdater(client, QUrl("http://127.0.0.1:1/feed.json"), key.publicKey()), UpdaterError);
    // The address is a good one here, so only the key, 5 bytes instead of 32, can cause the
    // exception.
    EXPECT_THROW(SignedFeedUpdater(client, QUrl(server.baseUrl() + "/feed.json"), "short"), UpdaterError);
}

TEST(IsNewerTest, VersionsByTheirNumbersThenBuilds) {
    const struct {
        const char *offered, *build, *running, *runningBuild;
        bool newer;
    } cases[] = {
        {"1.4.0", "52", "1.3.9", "60", true}, {"1.10", "1", "1.9.9", "1", true}, {"1.4", "52", "1.4.0", "52", false},
        {"1.4.0", "53", "1.4", "52", true},   {"1.3.0", "99", "1.4.0", "1", false}, {"2", "1", "10", "1", false},
    };
    // The download page is left empty because isNewer() does not look at it.
    for (const auto &c : cases)
        EXPECT_EQ(isNewer({c.offered, c.build, {}}, c.running, c.runningBuild), c.newer)
            << c.offered << " (" << c.build << ") over " << c.running << " (" << c.runningBuild << ")";
}

}  // namespace
}  // namespace tolvan::updater
