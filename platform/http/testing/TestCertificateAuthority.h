#pragma once
#include <QSslCertificate>
#include <QSslKey>

namespace tolvan::http {

// A certificate authority made with OpenSSL when it is constructed, for tests: an EC P-256 CA
// and one server certificate it signed, valid for 127.0.0.1, ::1 and localhost. Nothing is
// written to disk; a client that should trust it adds certificate() to its CA list.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();

    const QSslCertificate &certificate() const { return m_caCertificate; }
    const QSslCertificate &serverCertificate() const { return m_serverCertificate; }
    const QSslKey &serverKey() const { return m_serverKey; }

private:
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
};

}  // namespace tolvan::http
