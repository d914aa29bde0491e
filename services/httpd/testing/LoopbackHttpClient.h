#pragma once
#include "httpd/testing/RawConnection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tolvan::httpd::testing {

struct HttpReply {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string reason() const {
        const auto j = json();
        return j.is_object() && j.contains("reason") && j["reason"].is_string() ? j["reason"].get<std::string>() : "";
    }
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1 (HTTPS with `tls`,
// certificates unchecked), for tests and the benchmark. The path goes on the wire exactly as
// given. Throws std::runtime_error on I/O failure or when an answer takes more than 10 s.
class LoopbackHttpClient {
public:
    // `sourceAddress`: a loopback address to connect from (empty: the system's choice).
    explicit LoopbackHttpClient(std::uint16_t port, bool tls = false, std::string sourceAddress = {});
    std::uint16_t port() const { return m_port; }
    ~LoopbackHttpClient();
    LoopbackHttpClient(const LoopbackHttpClient &) = delete;
    LoopbackHttpClient &operator=(const LoopbackHttpClient &) = delete;

    HttpReply request(const std::string &method, const std::string &path,
                      const std::map<std::string, std::string> &headers = {}, const std::string &body = {});
    // The raw bytes, for requests no well-behaved client would send; reads one reply.
    HttpReply raw(const std::string &bytes);

private:
    HttpReply readReply();
    std::uint16_t m_port;
    bool m_tls;
    std::string m_sourceAddress;
    std::unique_ptr<RawConnection> m_connection;
    std::string m_buffer;
};

}  // namespace tolvan::httpd::testing
