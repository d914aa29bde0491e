#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::httpd {

// One parsed HTTP/1.1 request. `target` is the request target exactly as it came on the wire;
// `path` is its part before "?", still undecoded, so routing sees what the peer sent.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::string body;
    bool keepAlive = true;
    bool fromLoopback = false;  // the peer's address is a loopback address
    std::string peerAddress;    // the peer's numeric address ("127.0.0.1", "::1"; IPv4-mapped as IPv4)

    // The value of the first header with this name (give the name in lower case), or none.
    std::optional<std::string> header(std::string_view lowerName) const;
    // The path split at "/" after the leading one, empty segments kept ("/a//b/" gives a, "", b, "").
    std::vector<std::string_view> pathSegments() const;
    // Whether it names a forwarding hop in the common headers, or the public route's own mark.
    bool forwarded() const;
    // The address of the client that made the request: the peer's, or, when the peer is one of
    // `trustedProxies`, the last address that proxy put into "X-Forwarded-For". What a client
    // wrote there itself comes before it and is not taken.
    std::string sourceAddress(const std::vector<std::string> &trustedProxies) const;
};

}  // namespace tolvan::httpd
