#include "CloudCertificates.h"

#include "PrivateFiles.h"
#include "http/LoopbackCertificates.h"

#include <QDateTime>
#include <QSslCertificate>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace tolvan::cloud {
namespace {

using namespace std::chrono_literals;
constexpr auto kCaValidity = 10 * 365 * 24h;
constexpr auto kServerValidity = 365 * 24h;

http::PemCertificate save(const QString &certPath, const QString &keyPath, http::PemCertificate made) {
    if (!writePrivateFile(keyPath, made.key) || !writePublicFile(certPath, made.certificate))
        throw std::runtime_error("cannot write " + certPath.toStdString());
    return made;
}

std::optional<http::PemCertificate> load(const QString &certPath, const QString &keyPath) {
    auto cert = readFileBytes(certPath);
    auto key = readFileBytes(keyPath);
    if (!cert || !key) return std::nullopt;
    return http::PemCertificate{std::move(*cert), std::move(*key)};
}

}  // namespace

std::shared_ptr<const httpd::TlsServerContext> loadOrCreateServerTls(const QString &dataDir) {
    const QString caCert = dataDir + "/tls/ca.pem", caKey = dataDir + "/tls/ca-key.pem";
    const QString serverCert = dataDir + "/tls/server.pem", serverKey = dataDir + "/tls/server-key.pem";
    auto ca = load(caCert, caKey);
    const bool newCa = !ca;
    if (newCa) ca = save(caCert, caKey, http::makeCertificateAuthority("Tolvan Local Cloud CA", kCaValidity));
    // A server certificate of an earlier CA, or one about to run out, is made again.
    auto server = newCa ? std::nullopt : load(serverCert, serverKey);
    if (!server || QSslCertificate(server->certificate).expiryDate() < QDateTime::currentDateTimeUtc().addDays(1))
        server = save(serverCert, serverKey,
                      http::issueLoopbackServerCertificate(*ca, QDateTime::currentSecsSinceEpoch(), kServerValidity));
    try {
        return std::make_shared<const httpd::TlsServerContext>((server->certificate + ca->certificate).toStdString(),
                                                               server->key.toStdString());
    } catch (const std::runtime_error &e) {
        throw std::runtime_error("cannot use the TLS files in " + dataDir.toStdString() + ": " + e.what());
    }
}

}  // namespace tolvan::cloud
