/*
 * Loads the key set from a file or over the network and answers callers who need a certain key.
 * Callers that need a fetch queue in m_waiting, and finish() answers them all with whatever keys
 * are then held. One fetch runs at a time, tracked by m_fetching.
 */
#include "IdentityKeySource.h"

#include <QFile>
#include <QNetworkReply>

#include <cstdio>

namespace tolvan::controlplane {
namespace {

constexpr int kRefreshMs = 60 * 60 * 1000;
constexpr qint64 kMinFetchIntervalMs = 10'000;
constexpr int kFetchTimeoutMs = 5'000;
constexpr qint64 kMaxDocumentBytes = 256 * 1024;

}  // namespace

IdentityKeySource::IdentityKeySource(QUrl location, QString caFile, QObject *parent)
    : QObject(parent), m_location(std::move(location)), m_ssl(QSslConfiguration::defaultConfiguration()) {
    if (!caFile.isEmpty()) m_ssl.addCaCertificates(caFile);
    m_refresh.setInterval(kRefreshMs);
    connect(&m_refresh, &QTimer::timeout, this, [this] { if (!m_fetching) fetch(); });
}

void IdentityKeySource::start() {
    m_refresh.start();
    fetch();
}

void IdentityKeySource::whenKeyKnown(const std::string &keyId, Ready ready) {
    // The pointer handed out refers to m_keys, whose contents a later successful fetch replaces,
    // so it should not be kept.
    if (m_keys && m_keys->find(keyId)) {
        ready(&*m_keys);
        return;
    }
    if (m_fetching) {
        m_waiting.push_back(std::move(ready));
        return;
    }
    // Limits fetches caused by unknown key ids: 4 s after the last one began, the caller gets the
    // held keys at once, even though `keyId` is not among them.
    if (m_sinceFetch.isValid() && m_sinceFetch.elapsed() < kMinFetchIntervalMs) {
        ready(m_keys ? &*m_keys : nullptr);
        return;
    }
    // Queued before fetch(), because a file location runs finish() before fetch() returns.
    m_waiting.push_back(std::move(ready));
    fetch();
}

void IdentityKeySource::fetch() {
    m_fetching = true;
    m_sinceFetch.start();
    if (m_location.isLocalFile()) {
        QFile file(m_location.toLocalFile());
        std::optional<IdentityKeySet> keys;
        // Reading stops at the limit, so a longer document is cut short and normally fails to
        // parse.
        if (file.open(QIODevice::ReadOnly)) keys = IdentityKeySet::parse(file.read(kMaxDocumentBytes).toStdString());
        finish(std::move(keys));
        return;
    }
    QNetworkRequest request(m_location);
    request.setTransferTimeout(kFetchTimeoutMs);
    request.setSslConfiguration(m_ssl);
    // Redirects are not followed; a 3xx reply fails the status test below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_network.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        std::optional<IdentityKeySet> keys;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status == 200) {
            keys = IdentityKeySet::parse(reply->read(kMaxDocumentBytes).toStdString());
        }
        finish(std::move(keys));
    });
}

void IdentityKeySource::finish(std::optional<IdentityKeySet> keys) {
    m_fetching = false;
    // A failed fetch leaves the earlier keys in use.
    if (keys) {
        m_keys = std::move(keys);
    } else {
        std::fprintf(stderr, "control-plane: could not load the identity service's keys from %s\n",
                     m_location.toDisplayString().toUtf8().constData());
    }
    // Moved out first, since a callback may call whenKeyKnown() again and add to m_waiting during
    // the loop.
    auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (auto &ready : waiting) ready(m_keys ? &*m_keys : nullptr);
}

}  // namespace tolvan::controlplane
