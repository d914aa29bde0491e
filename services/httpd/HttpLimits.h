#pragma once
#include <chrono>
#include <cstddef>

namespace tolvan::httpd {

// What one server grants its clients. Every buffer of a connection and the number of connections
// are bounded, so a server's memory is bounded by these figures whatever its clients do.
struct HttpLimits {
    std::size_t maxHeadBytes = 16 * 1024;  // request line and headers
    std::size_t maxBodyBytes = 64 * 1024;
    // Answers the client has not taken yet, beyond what the kernel holds for it. When the next
    // answer is due while more than this waits, the client is not reading: the connection closes.
    std::size_t maxOutputBytes = 64 * 1024;
    // Open connections. At this number (or when the process runs out of descriptors) the
    // connection that has waited longest for a request is closed to admit the new one; when
    // every connection is busy, accepting pauses until one closes.
    std::size_t maxConnections = 1024;
    // Open connections of one peer address; 0: no bound of its own. At it, the connection of that
    // address that has waited longest for a request is closed to admit the new one; when none of
    // them waits, the new one is closed at once. Other addresses do not notice. With this bound,
    // a new connection at `maxConnections` from an address that holds fewer than another closes
    // that address's longest idle connection, or else the one longest in its request; from an
    // address that holds as many as any, it is admitted only for an idle one of its own.
    std::size_t maxConnectionsPerAddress = 0;
    // A whole request (head and body) must arrive within this time of the connection becoming
    // ready for it; answers waiting for the client must be taken within it too.
    std::chrono::milliseconds requestTimeout{30'000};
    // A TLS handshake must finish within this time of the connection being accepted.
    std::chrono::milliseconds handshakeTimeout{10'000};
    // After the last answer of a closing connection, how long what the client still sends is read and dropped.
    std::chrono::milliseconds lingerTimeout{2'000};
};

}  // namespace tolvan::httpd
