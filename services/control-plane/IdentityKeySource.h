#pragma once
#include "IdentityKeySet.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::controlplane {

// Keeps the identity service's published keys: fetched at start, every hour, and again when a
// token names a key that is not known (at most once every 10 s). The location is an https/http
// URL or a file URL. Main thread only.
class IdentityKeySource : public QObject {
    Q_OBJECT
public:
    using Ready = std::function<void(const IdentityKeySet *keys)>;  // null when no keys could be had

    // `caFile`, when not empty, is a PEM CA trusted for an https location besides the system CAs.
    IdentityKeySource(QUrl location, QString caFile, QObject *parent = nullptr);

    void start();
    // Calls `ready` at once when `keyId` is known or a fetch is not due; otherwise after the fetch.
    void whenKeyKnown(const std::string &keyId, Ready ready);

private:
    void fetch();
    void finish(std::optional<IdentityKeySet> keys);

    QUrl m_location;
    QSslConfiguration m_ssl;
    QNetworkAccessManager m_network;
    QTimer m_refresh;
    QElapsedTimer m_sinceFetch;
    std::optional<IdentityKeySet> m_keys;
    std::vector<Ready> m_waiting;
    bool m_fetching = false;
};

}  // namespace tolvan::controlplane
