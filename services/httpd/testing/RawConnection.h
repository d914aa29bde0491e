#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

namespace tolvan::httpd::testing {

// One TCP connection to 127.0.0.1 for tests, optionally with TLS (certificates are not checked:
// the peer is the test's own service). It can behave as no well-behaved client would: send
// without reading, send a byte at a time, half-close, hold a connection without a word.
// Throws std::runtime_error when it cannot connect or the TLS handshake fails.
class RawConnection {
public:
    struct Options {
        bool tls = false;
        bool handshake = true;          // with tls: do the handshake now
        int receiveBufferBytes = 0;     // 0: the system's
        bool waitForConnect = true;     // false: return while the connection is still being made
        std::string sourceAddress = {};  // a loopback address to connect from; empty: the system's choice
    };

    RawConnection(std::uint16_t port, Options options);
    explicit RawConnection(std::uint16_t port) : RawConnection(port, Options{}) {}
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    // Sends as much of `bytes` as goes before `deadline`; the number of bytes sent. Stops early
    // when the peer has closed or reset the connection (closedByPeer() then says so).
    std::size_t send(std::string_view bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void shutdownWrite();
    // Whatever arrives until the peer closes or `deadline` passes.
    std::string receiveUntilClosed(std::chrono::milliseconds deadline);
    // Whether the peer has closed or reset the connection, waiting up to `deadline` (and
    // dropping what arrives meanwhile).
    bool waitUntilClosed(std::chrono::milliseconds deadline);
    bool closedByPeer() const { return m_closed; }

    // One read of at most `maxBytes`, waiting up to `deadline`; none when nothing came.
    std::optional<std::string> receiveSome(std::size_t maxBytes, std::chrono::milliseconds deadline);

private:
    bool waitFor(short events, std::chrono::steady_clock::time_point until) const;
    int m_fd = -1;
    ssl_st *m_ssl = nullptr;
    bool m_closed = false;
};

}  // namespace tolvan::httpd::testing
