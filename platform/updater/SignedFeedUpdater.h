#pragma once
#include "http/HttpClient.h"
#include "updater/Updater.h"

#include <QByteArray>

#include <memory>

namespace tolvan::updater {

// The release in a signed feed document, believed only when its signature verifies against
// `publicKey` (the raw 32 bytes of an Ed25519 key). The document is JSON:
//   {"release": "<base64 of the release JSON>", "signature": "<base64 Ed25519 signature of those bytes>"}
// and the release JSON {"version": "1.2.0", "build": "47", "downloadPage": "https://..."}.
// Throws UpdaterError for anything else.
UpdateRelease readSignedFeed(const QByteArray &document, const QByteArray &publicKey);

// The updater over an update feed served over HTTPS.
class SignedFeedUpdater final : public Updater {
public:
    // Throws UpdaterError when `feed` is no absolute https URL or the key is no Ed25519 key.
    SignedFeedUpdater(std::shared_ptr<http::HttpClient> http, QUrl feed, QByteArray publicKey);

    QCoro::Task<UpdateRelease> latestRelease(std::stop_token stop) override;

private:
    std::shared_ptr<http::HttpClient> m_http;
    QUrl m_feed;
    QByteArray m_publicKey;
};

}  // namespace tolvan::updater
