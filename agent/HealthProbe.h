#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvan::agent {

// An http URL on 127.0.0.1: the only kind of address the agent probes.
struct LoopbackUrl {
    std::uint16_t port = 0;
    std::string path = "/";
    std::string text() const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// One blocking HTTP/1.1 GET bounded by `timeout` in total. True only for a response whose status
// is 200 to 299; a refused connection, a time-out, a malformed answer or any other status is false.
bool probeHealth(const LoopbackUrl &url, std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace tolvan::agent
