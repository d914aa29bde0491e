#pragma once
#include <QByteArray>

#include <chrono>

namespace tolvan::http {

// A certificate and its private key, both PEM.
struct PemCertificate {
    QByteArray certificate;
    QByteArray key;
};

// A new certificate authority made with OpenSSL: an EC P-256 key and a self-signed CA
// certificate named `commonName`, valid from an hour ago for `validity`. Throws
// std::runtime_error when OpenSSL fails.
PemCertificate makeCertificateAuthority(const char *commonName, std::chrono::seconds validity);

// A server certificate for 127.0.0.1, ::1 and localhost with a new EC P-256 key, signed by `ca`
// (as made above), valid from an hour ago for `validity`. Throws std::runtime_error.
PemCertificate issueLoopbackServerCertificate(const PemCertificate &ca, long serial, std::chrono::seconds validity);

}  // namespace tolvan::http
