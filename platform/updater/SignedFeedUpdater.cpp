/*
 * Fetches a release announcement over HTTPS, checks its Ed25519 signature and compares releases.
 * The constructor refuses an unusable address or key, so latestRelease() starts from checked
 * settings; it downloads the document and passes the body to readSignedFeed(). That function
 * unwraps the envelope, verifies the decoded bytes and only then parses them as the release.
 * Failures along this path become an UpdaterError with a text for the user, while isNewer() works
 * apart from it on plain values.
 */
#include "updater/SignedFeedUpdater.h"

#include "http/HttpError.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <memory>

namespace tolvan::updater {
namespace {

constexpr int kEd25519KeySize = 32;

bool verifies(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey) {
    // Null when the key is not 32 bytes long, so a wrong key size given to readSignedFeed() ends
    // as a signature that does not verify.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    static_cast<size_t>(publicKey.size())),
        &EVP_PKEY_free);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest stays null because Ed25519 does its own hashing; OpenSSL takes it only in the
    // one-shot call below, not in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The call gives 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a plain truth test would accept an error.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

QJsonObject jsonObject(const QByteArray &text) {
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw UpdaterError("The update feed is malformed.");
    return document.object();
}

QByteArray base64Field(const QJsonObject &object, const QString &name) {
    const auto value = object.value(name);
    if (!value.isString()) throw UpdaterError("The update feed is malformed.");
    // Without the abort option Qt skips characters outside the alphabet, and "!!" would decode to
    // nothing instead of being refused.
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw UpdaterError("The update feed is malformed.");
    return *decoded;
}

}  // namespace

UpdateRelease readSignedFeed(const QByteArray &document, const QByteArray &publicKey) {
    const auto envelope = jsonObject(document);
    // The signature covers these decoded bytes exactly, and the same bytes are parsed below.
    // Nothing is serialized again, so key order and spacing in the release JSON cannot break the
    // check.
    const auto release = base64Field(envelope, QStringLiteral("release"));
    const auto signature = base64Field(envelope, QStringLiteral("signature"));
    // Nothing of the release is read before its signature verified.
    if (!verifies(release, signature, publicKey)) throw UpdaterError("The update feed's signature does not verify.");
    const auto fields = jsonObject(release);
    const auto version = fields.value(QStringLiteral("version"));
    const auto build = fields.value(QStringLiteral("build"));
    const QUrl page(fields.value(QStringLiteral("downloadPage")).toString(), QUrl::StrictMode);
    // A missing field fails here as well: it is no string, or it gives an empty and so invalid
    // URL. The build must be the string "47"; the JSON number 47 is refused.
    if (!version.isString() || !build.isString() || !page.isValid() || page.scheme() != QLatin1String("https") ||
        page.host().isEmpty())
        throw UpdaterError("The update feed is malformed.");
    return {version.toString(), build.toString(), page};
}

SignedFeedUpdater::SignedFeedUpdater(std::shared_ptr<http::HttpClient> http, QUrl feed, QByteArray publicKey)
    : m_http(std::move(http)), m_feed(std::move(feed)), m_publicKey(std::move(publicKey)) {
    // The checks use the members, since the parameters have been moved from.
    if (!m_feed.isValid() || m_feed.scheme() != QLatin1String("https") || m_feed.host().isEmpty())
        throw UpdaterError("The update feed is no https address.");
    if (m_publicKey.size() != kEd25519KeySize) throw UpdaterError("The update key is no Ed25519 public key.");
}

// The updater must outlive the task, because m_publicKey is read after the send resumes.
QCoro::Task<UpdateRelease> SignedFeedUpdater::latestRelease(std::stop_token stop) {
    http::HttpRequest request;
    request.url = m_feed.toString();
    request.timeout = std::chrono::seconds(30);
    http::HttpResponse response;
    try {
        response = co_await m_http->send(std::move(request), stop);
    } catch (const http::HttpError &) {
        throw UpdaterError("The update feed cannot be reached.");
    }
    if (response.status != 200) throw UpdaterError("The update feed cannot be reached.");
    co_return readSignedFeed(response.body, m_publicKey);
}

bool isNewer(const UpdateRelease &release, const QString &version, const QString &build) {
    const auto offered = release.version.split(QLatin1Char('.'));
    const auto running = version.split(QLatin1Char('.'));
    // The first differing part decides: "1.10" is newer than "1.9.9" because 10 > 9. A part that
    // is no number counts as 0, since toULongLong() returns 0 on failure.
    for (qsizetype i = 0; i < std::max(offered.size(), running.size()); ++i) {
        const auto a = i < offered.size() ? offered[i].toULongLong() : 0;
        const auto b = i < running.size() ? running[i].toULongLong() : 0;
        if (a != b) return a > b;
    }
    // Reached only for equal versions, such as "1.4" and "1.4.0". An equal build is not newer.
    return release.build.toULongLong() > build.toULongLong();
}

}  // namespace tolvan::updater
