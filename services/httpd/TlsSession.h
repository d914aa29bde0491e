#pragma once
#include "httpd/TlsServerContext.h"

#include <cstddef>
#include <string>
#include <string_view>

struct ssl_st;
struct bio_st;

namespace tolvan::httpd {

// The server side of one TLS connection over memory buffers: the connection moves ciphertext
// between the socket and the session and plaintext between the session and HTTP, so TLS adds
// no I/O of its own and shares the connection's limits.
class TlsSession {
public:
    enum class Status { Ok, Closed, Failed };  // Closed: the peer sent its close_notify

    // `context` must outlive the session.
    explicit TlsSession(const TlsServerContext &context);
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // Ciphertext from the peer.
    void receive(std::string_view ciphertext);
    // Ciphertext received and not yet processed.
    std::size_t pendingInput() const;
    bool handshakeDone() const;
    // Runs the handshake on what has arrived.
    Status handshake();
    // Appends up to `maxBytes` of decrypted data to `plain`.
    Status read(std::string &plain, std::size_t maxBytes);
    // Encrypts `plain` and appends its ciphertext to `out`, a record at a time, so that the
    // session's own buffer never holds more than a record however large the write.
    void write(std::string_view plain, std::string &out);
    // Appends a close_notify to the output.
    void close();
    // Moves the ciphertext waiting for the peer to the end of `out`.
    void takeOutput(std::string &out);

private:
    Status statusOf(int result);
    ssl_st *m_ssl = nullptr;
    bio_st *m_in = nullptr;   // owned by m_ssl
    bio_st *m_out = nullptr;  // owned by m_ssl
};

}  // namespace tolvan::httpd
