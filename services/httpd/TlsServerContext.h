#pragma once
#include <string>

struct ssl_ctx_st;

namespace tolvan::httpd {

// The server side of TLS for HttpServer: one certificate chain and its private key, TLS 1.2 or
// later, HTTP/1.1 only. Shared by every connection of a server; main thread only.
class TlsServerContext {
public:
    // Both PEM: the server certificate first, then the certificates that signed it. Throws
    // std::runtime_error when OpenSSL refuses them or the key does not match the certificate.
    TlsServerContext(const std::string &certificateChainPem, const std::string &privateKeyPem);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    ssl_ctx_st *get() const { return m_context; }

private:
    ssl_ctx_st *m_context = nullptr;
};

}  // namespace tolvan::httpd
