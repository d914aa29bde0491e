#pragma once
#include <string>

namespace tolvan::hostservices {

// The ACME CA that issues the certificate of the public route: a deployment setting. With no
// directory, Caddy uses its default public CAs. Tests and the local run point it at a CA on
// loopback.
struct AcmeIssuer {
    std::string directoryURL;         // https URL of the CA's ACME directory; empty: Caddy's defaults
    std::string rootCertificateFile;  // absolute path of the PEM root that signs the directory's TLS
                                      // certificate; empty: the system's trust store
};

}  // namespace tolvan::hostservices
