/*
 * Runs probeHealth against a small real server on the loopback interface and checks which answers
 * count as healthy. The server handles a single connection on a thread of its own, keeps the
 * request it read and then sends a canned response or stays quiet. Further tests check the request
 * the probe sends and a port on which nobody listens.
 */
#include "HealthProbe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvan::agent {
namespace {

using namespace std::chrono_literals;

// Listens on an ephemeral loopback port and answers one connection with `response`, verbatim;
// with no response it holds the connection open until destroyed.
class OneShotServer {
public:
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a probe can connect as soon as the
    // constructor returns.
    explicit OneShotServer(std::optional<std::string> response) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The lambda keeps its own copy of the response but uses the members through `this`, so
        // the object has to stay where it is until the thread is joined.
        m_thread = std::thread([this, response] {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0) return;
            char buffer[1024];
            std::string request;
            ssize_t n;
            // The request may arrive in pieces, so reading goes on to the blank line that ends the
            // head, or until the client closes or fails.
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0) {
                request.append(buffer, static_cast<std::size_t>(n));
            }
            m_request = request;
            if (response) {
                [[maybe_unused]] auto w = ::write(client, response->data(), response->size());
            } else {
                char byte;
                [[maybe_unused]] auto r = ::read(client, &byte, 1);  // until the probe gives up
            }
            ::close(client);
        });
    }
    ~OneShotServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        // The shutdown before this wakes an accept that is still waiting, without which the join
        // would hang if nobody ever connected. The descriptor is closed only after the thread has
        // stopped using it.
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }
    // Stored by the thread before it answers, so read it only once the probe has received its
    // answer.
    const std::string &request() const { return m_request; }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

struct ProbeCase {
    const char *name;
    // An empty string closes the connection without sending a byte; no value at all keeps it open
    // and silent.
    std::optional<std::string> response;
    bool healthy;
    friend void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, IsHealthyOnlyForA2xxStatus) {
    OneShotServer server(GetParam().response);
    // The short timeout bounds the row that never answers; the other rows end when the server
    // closes the connection.
    EXPECT_EQ(probeHealth({server.port(), "/tolvan-remote/health"}, 300ms), GetParam().healthy);
}

// The status range is tried up to 299, and a 200 whose head lacks the final blank line is not
// enough.
INSTANTIATE_TEST_SUITE_P(Responses, Probe, testing::Values(
    ProbeCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
    ProbeCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", true},
    ProbeCase{"Http10", "HTTP/1.0 299 Whatever\r\n\r\n", true},
    ProbeCase{"Redirect", "HTTP/1.1 301 Moved\r\nLocation: /\r\n\r\n", false},
    ProbeCase{"Starting", "HTTP/1.1 503 Service Unavailable\r\n\r\nStarting", false},
    ProbeCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", false},
    ProbeCase{"HeadNeverEnds", "HTTP/1.1 200 OK\r\n", false},
    ProbeCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false},
    ProbeCase{"ClosedAtOnce", "", false},
    ProbeCase{"NeverAnswers", std::nullopt, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Probe, SendsAPlainGetOfThePath) {
    OneShotServer server(std::string("HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_TRUE(probeHealth({server.port(), "/config/"}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves later headers open.
    EXPECT_EQ(server.request().rfind("GET /config/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()), 0), 0u);
}

TEST(Probe, IsNotHealthyWhenNothingListens) {
    // The port is borrowed from a server that has already gone. The probe inside the block uses up
    // its one connection, and leaving the block closes the listener.
    std::uint16_t port;
    { OneShotServer closed(std::string{}); port = closed.port(); probeHealth({port, "/"}); }
    EXPECT_FALSE(probeHealth({port, "/"}));
}

}  // namespace
}  // namespace tolvan::agent
