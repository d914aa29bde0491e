#pragma once
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

namespace tolvan::hostservices {

// Debian's pebble, a real ACME CA for tests, on 127.0.0.1:14000 (ACME) and 127.0.0.1:15000
// (management), with a TLS certificate of a CA made for it at start. It validates challenges for
// real, against Caddy's plain-HTTP and HTTPS ports 8081 and 8443 of the address in question, so
// it belongs in a network namespace of the test's own. Stopped, by its pid, on destruction.
class PebbleCA {
public:
    PebbleCA();
    ~PebbleCA();
    PebbleCA(const PebbleCA &) = delete;
    PebbleCA &operator=(const PebbleCA &) = delete;

    bool started() const { return m_started; }
    QString directoryURL() const { return QStringLiteral("https://127.0.0.1:14000/dir"); }
    // The PEM file of the CA that signed pebble's own TLS certificate.
    QString listenerRootFile() const { return m_dir.filePath(QStringLiteral("listener-ca.pem")); }
    QSslCertificate listenerRoot() const { return m_listenerRoot; }
    QString managementURL() const { return QStringLiteral("https://127.0.0.1:15000"); }
    // The root that signs the certificates pebble issues, from its management API (null when it
    // cannot be had).
    QSslCertificate issuingRoot() const;

private:
    QTemporaryDir m_dir;
    QSslCertificate m_listenerRoot;
    QProcess m_process;
    bool m_started = false;
};

}  // namespace tolvan::hostservices
