#include "httpd/testing/LoopbackHttpClient.h"

#include <stdexcept>

namespace tolvan::httpd::testing {
namespace {
constexpr auto kDeadline = std::chrono::seconds(10);
}

LoopbackHttpClient::LoopbackHttpClient(std::uint16_t port, bool tls, std::string sourceAddress, std::string address)
    : m_port(port), m_tls(tls), m_sourceAddress(std::move(sourceAddress)), m_address(std::move(address)) {}

LoopbackHttpClient::~LoopbackHttpClient() = default;

HttpReply LoopbackHttpClient::request(const std::string &method, const std::string &path,
                                      const std::map<std::string, std::string> &headers, const std::string &body) {
    std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: " + m_address + "\r\nAccept: application/json\r\n";
    for (const auto &[name, value] : headers) bytes += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") {
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return raw(bytes + "\r\n" + body);
}

HttpReply LoopbackHttpClient::raw(const std::string &bytes) {
    if (!m_connection) {
        m_connection = std::make_unique<RawConnection>(
            m_port, RawConnection::Options{.tls = m_tls, .address = m_address, .sourceAddress = m_sourceAddress});
        m_buffer.clear();
    }
    if (m_connection->send(bytes, kDeadline) != bytes.size()) {
        m_connection.reset();
        throw std::runtime_error("cannot send to the service");
    }
    return readReply();
}

HttpReply LoopbackHttpClient::readReply() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    auto fill = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto chunk = m_connection->receiveSome(16384, std::max(left, std::chrono::milliseconds(1)));
        if (!chunk) {
            m_connection.reset();
            throw std::runtime_error("the service closed the connection or did not answer");
        }
        m_buffer += *chunk;
    };
    std::size_t headEnd;
    while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = m_buffer.substr(0, headEnd);
    HttpReply reply;
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    bool close = false;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        const auto end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        at = end;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);  // in lower case; values as they came
        for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto start = line.find_first_not_of(' ', colon + 1);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        reply.headers[name] = value;
        if (name == "content-length") length = std::stoul(value);
        if (name == "connection" && (value == "close" || value == "Close")) close = true;
    }
    while (m_buffer.size() < headEnd + 4 + length) fill();
    reply.body = m_buffer.substr(headEnd + 4, length);
    m_buffer.erase(0, headEnd + 4 + length);
    if (close) m_connection.reset();
    return reply;
}

}  // namespace tolvan::httpd::testing
