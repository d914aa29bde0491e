#include "httpd/testing/LoopbackHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvan::httpd::testing {

LoopbackHttpClient::LoopbackHttpClient(std::uint16_t port) : m_port(port) {}

LoopbackHttpClient::~LoopbackHttpClient() {
    if (m_fd >= 0) ::close(m_fd);
}

void LoopbackHttpClient::connect() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error("cannot connect to the service");
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_buffer.clear();
}

HttpReply LoopbackHttpClient::request(const std::string &method, const std::string &path,
                                      const std::map<std::string, std::string> &headers, const std::string &body) {
    std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
    for (const auto &[name, value] : headers) bytes += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") {
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return raw(bytes + "\r\n" + body);
}

HttpReply LoopbackHttpClient::raw(const std::string &bytes) {
    if (m_fd < 0) connect();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("cannot send to the service");
        sent += static_cast<std::size_t>(n);
    }
    return readReply();
}

HttpReply LoopbackHttpClient::readReply() {
    auto fill = [this] {
        char chunk[16384];
        const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("the service closed the connection");
        m_buffer.append(chunk, static_cast<std::size_t>(n));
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
        std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        for (auto &c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
        if (line == "connection: close") close = true;
        at = end;
    }
    while (m_buffer.size() < headEnd + 4 + length) fill();
    reply.body = m_buffer.substr(headEnd + 4, length);
    m_buffer.erase(0, headEnd + 4 + length);
    if (close) {
        ::close(m_fd);
        m_fd = -1;
    }
    return reply;
}

}  // namespace tolvan::httpd::testing
