#include "httpd/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace tolvan::httpd {

TlsSession::TlsSession(const TlsServerContext &context) {
    m_ssl = SSL_new(context.get());
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out) {
        SSL_free(m_ssl);
        BIO_free(m_in);
        BIO_free(m_out);
        throw std::runtime_error("cannot make a TLS session");
    }
    // An empty input buffer means "more is coming", not the end of the stream.
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
}

TlsSession::~TlsSession() { SSL_free(m_ssl); }

void TlsSession::receive(std::string_view ciphertext) {
    if (!ciphertext.empty()) BIO_write(m_in, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

std::size_t TlsSession::pendingInput() const { return BIO_ctrl_pending(m_in); }

bool TlsSession::handshakeDone() const { return SSL_is_init_finished(m_ssl) == 1; }

TlsSession::Status TlsSession::statusOf(int result) {
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Status::Ok;
    case SSL_ERROR_ZERO_RETURN:
        return Status::Closed;
    default:
        ERR_clear_error();
        return Status::Failed;
    }
}

TlsSession::Status TlsSession::handshake() {
    if (handshakeDone()) return Status::Ok;
    const int result = SSL_do_handshake(m_ssl);
    return result == 1 ? Status::Ok : statusOf(result);
}

TlsSession::Status TlsSession::read(std::string &plain, std::size_t maxBytes) {
    char chunk[16 * 1024];
    while (maxBytes > 0) {
        const int n = SSL_read(m_ssl, chunk, static_cast<int>(std::min(maxBytes, sizeof chunk)));
        if (n <= 0) return statusOf(n);
        plain.append(chunk, static_cast<std::size_t>(n));
        maxBytes -= static_cast<std::size_t>(n);
    }
    return Status::Ok;
}

void TlsSession::write(std::string_view plain, std::string &out) {
    // A memory buffer takes everything: a write is never partial. It keeps the room it once
    // needed, so it is handed each record's worth at a time.
    constexpr std::size_t kRecord = 16 * 1024;
    for (std::size_t at = 0; at < plain.size(); at += kRecord) {
        const auto piece = plain.substr(at, kRecord);
        SSL_write(m_ssl, piece.data(), static_cast<int>(piece.size()));
        takeOutput(out);
    }
}

void TlsSession::close() {
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

void TlsSession::takeOutput(std::string &out) {
    char chunk[16 * 1024];
    int n;
    while ((n = BIO_read(m_out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
}

}  // namespace tolvan::httpd
