#pragma once
#include <QProcess>
#include <QSslCertificate>
#include <QString>

#include "identity/RestIdentityClient.h"

#include <memory>

namespace tolvan::cloud {

// A tolvan-cloud child process for tests, on a free loopback port with its data in `dataDir`.
// The constructor returns once the cloud listens; the destructor ends it. Main thread, with a
// QCoreApplication.
class LocalCloud {
public:
    // `extraArguments` go to the cloud's command line as they are.
    explicit LocalCloud(QString dataDir, QString issuer = "https://127.0.0.1/identity/test-project",
                        QString audience = "test-project", QStringList extraArguments = {});
    ~LocalCloud();
    LocalCloud(const LocalCloud &) = delete;
    LocalCloud &operator=(const LocalCloud &) = delete;

    // Ends the process and starts it again on the same data (on a new port).
    void restart();

    const QString &baseUrl() const { return m_baseUrl; }  // https://127.0.0.1:<port>
    QString identityUrl() const { return m_baseUrl + "/identity/v1"; }
    QString identityV2Url() const { return m_baseUrl + "/identity/v2"; }
    QString tokenUrl() const { return m_baseUrl + "/identity/v1/token"; }
    QString realtimeDatabaseUrl() const { return m_baseUrl + "/realtimedb"; }
    // The API key the cloud takes for its identity calls.
    static QString apiKey() { return QStringLiteral("test-api-key"); }
    // What a RestIdentityClient of this cloud is made with.
    identity::IdentityEndpoints identityEndpoints() const {
        return {identityUrl(), identityV2Url(), tokenUrl(), apiKey()};
    }
    QSslCertificate caCertificate() const;
    const QString &issuer() const { return m_issuer; }
    const QString &audience() const { return m_audience; }

private:
    void start();
    void stop();
    QString m_dataDir, m_issuer, m_audience, m_baseUrl;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
};

}  // namespace tolvan::cloud
