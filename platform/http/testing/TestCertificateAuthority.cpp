/*
 * Creates a throwaway CA and a loopback server certificate in memory on construction and converts
 * their PEM text to Qt's types.
 */
#include "http/testing/TestCertificateAuthority.h"

#include "http/LoopbackCertificates.h"

#include <stdexcept>

namespace tolvan::http {

TestCertificateAuthority::TestCertificateAuthority() {
    using namespace std::chrono_literals;
    const auto ca = makeCertificateAuthority("Tolvan Test CA", 7 * 24h);
    const auto server = issueLoopbackServerCertificate(ca, 2, 7 * 24h);
    m_caCertificate = QSslCertificate(ca.certificate);
    m_serverCertificate = QSslCertificate(server.certificate);
    m_serverKey = QSslKey(server.key, QSsl::Ec);
    // Qt's constructors report unreadable PEM only through a null object, so it is checked here.
    if (m_caCertificate.isNull() || m_serverCertificate.isNull() || m_serverKey.isNull()) {
        throw std::runtime_error("test CA: Qt could not read the generated PEM");
    }
}

}  // namespace tolvan::http
