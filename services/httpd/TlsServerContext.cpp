#include "httpd/TlsServerContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace tolvan::httpd {
namespace {

[[noreturn]] void fail(const char *what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw std::runtime_error(std::string(what) + ": " + detail);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryOf(const std::string &text) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    if (!bio) fail("cannot read the TLS files");
    return bio;
}

}  // namespace

TlsServerContext::TlsServerContext(const std::string &certificateChainPem, const std::string &privateKeyPem) {
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context) fail("cannot make a TLS context");
    try {
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        SSL_CTX_set_options(m_context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_session_cache_mode(m_context, SSL_SESS_CACHE_OFF);
        // A connection that waits holds no record buffers.
        SSL_CTX_set_mode(m_context, SSL_MODE_RELEASE_BUFFERS);

        auto chain = memoryOf(certificateChainPem);
        X509 *leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
        if (!leaf || SSL_CTX_use_certificate(m_context, leaf) != 1) {
            X509_free(leaf);
            fail("cannot use the server certificate");
        }
        X509_free(leaf);
        while (X509 *issuer = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
            if (SSL_CTX_add0_chain_cert(m_context, issuer) != 1) {  // takes `issuer` on success
                X509_free(issuer);
                fail("cannot use a certificate of the chain");
            }
        }
        ERR_clear_error();  // the end of the chain reads as an error

        auto keyBio = memoryOf(privateKeyPem);
        EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
        if (!key || SSL_CTX_use_PrivateKey(m_context, key) != 1) {
            EVP_PKEY_free(key);
            fail("cannot use the private key");
        }
        EVP_PKEY_free(key);
        if (SSL_CTX_check_private_key(m_context) != 1) fail("the private key does not match the certificate");
    } catch (...) {
        SSL_CTX_free(m_context);
        throw;
    }
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(m_context); }

}  // namespace tolvan::httpd
