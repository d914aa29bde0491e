#pragma once
#include <QSslConfiguration>
#include <QString>

namespace tolvan::cloud {

// The cloud's TLS setup: a certificate authority made on the first start and kept in the data
// folder ("tls/ca.pem", key owner-only), and a server certificate for 127.0.0.1, ::1 and
// localhost that it signed. Clients trust "tls/ca.pem". Throws std::runtime_error when the
// files cannot be made or read.
QSslConfiguration loadOrCreateServerTls(const QString &dataDir);

}  // namespace tolvan::cloud
