#pragma once
#include "httpd/TlsServerContext.h"

#include <QString>

#include <memory>

namespace tolvan::cloud {

// The cloud's TLS setup: a certificate authority made on the first start and kept in the data
// folder ("tls/ca.pem", key owner-only), and a server certificate for 127.0.0.1, ::1 and
// localhost that it signed, served with its chain. Clients trust "tls/ca.pem". Throws
// std::runtime_error when the files cannot be made or read.
std::shared_ptr<const httpd::TlsServerContext> loadOrCreateServerTls(const QString &dataDir);

}  // namespace tolvan::cloud
