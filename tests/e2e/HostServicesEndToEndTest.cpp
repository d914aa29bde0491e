// The host's services as the application gets them: the agent started from the build's bundle
// brings up the real Caddy and the real control plane, and moves the real media server between
// its routes on command.
#include "AgentHarness.h"
#include "httpd/testing/LoopbackHttpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tolvan::agent::harness {
namespace {

using httpd::testing::LoopbackHttpClient;

// The database, the key file and the temporary files all land under the directory passed in, so
// each test starts without state from another. That directory has to outlive the agent, which is
// why both tests declare it first.
std::map<std::string, std::string> agentEnvironment(const TempDir &data) {
    return {{"TOLVAN_REMOTE_BUNDLE_ROOT", TOLVAN_BUNDLE_DIR},
            {"TOLVAN_REMOTE_DATA_DIR", data.path() + "/host-services"},
            {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
            {"LIVEKIT_API_SECRET", std::string(64, 'a')},
            {"PAIRING_HASH_KEY", std::string(64, 'b')},
            {"HOST_RECOVERY_KEY", std::string(64, 'c')},
            {"TMPDIR", data.path()}};
}

TEST(HostServicesEndToEnd, AgentRunsTheRealServersThroughPingAndBothRoutes) {
    TempDir data;
    AgentProcess agent({}, agentEnvironment(data));
    // The checks that follow send their requests once and don't retry, so they rely on the agent
    // printing this line only when its servers already answer.
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");

    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 200);
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/hosts").status, 401) << "the control plane checks accounts";
    EXPECT_EQ(httpGet(2019, "/config/").status, 200);
    EXPECT_TRUE(exists(data.path() + "/host-services/control-plane.sqlite3"));
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");

    // The media server is asked for on its port only after this command, since choosing a route is
    // what makes the agent start it with that route's settings.
    EXPECT_EQ(agent.request(R"({"command":"direct-peer-route"})"), R"({"restarted":true})");
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    // The file holds the API secret, and the comparison is exact: a single extra bit for the group
    // or for others fails it.
    EXPECT_EQ(modeOf(data.path() + "/host-services/livekit-keys"), 0600u);

    // The ports travel as JSON strings, not as numbers.
    const std::string route = protocol::dumpJson(protocol::Json{{"command", "route"},
                                                                {"publicIPv4", "203.0.113.7"},
                                                                {"privateIPv4", "192.168.1.20"},
                                                                {"liveKitTCPPort", "30001"},
                                                                {"liveKitUDPPort", "40001"}});
    EXPECT_EQ(agent.request(route), R"({"restarted":true})");
    EXPECT_EQ(httpGet(7880, "/").status, 200);
    // Repeating the route in force must leave the media server alone, because a restart would
    // throw out everybody in its rooms. Only the answer changes, from true to false.
    EXPECT_EQ(agent.request(route), R"({"restarted":false})");
    EXPECT_EQ(agent.request(R"({"command":"ping"})"), R"({"ready":true})");

    // The end of its input is the agent's signal to stop. The status 0 expected below is no HTTP
    // status: it stands for no answer, so the agent must have taken its servers down with it.
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_EQ(httpGet(8080, "/tolvan-remote/health").status, 0);
    EXPECT_EQ(httpGet(7880, "/").status, 0);
}

// An upstream that answers every request with the request's head, one connection at a time.
class HeadEcho {
public:
    explicit HeadEcho(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The echo closes its connections itself, which can leave them in TIME_WAIT on this port.
        // Without the option a later bind to the same port could fail for that reason.
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("the echo cannot listen");
        // The thread starts last, when the socket is already listening, so a request made right
        // after construction is queued even if the thread has not reached accept yet.
        m_thread = std::thread([this] { serve(); });
    }
    ~HeadEcho() {
        // The order matters. The flag is set before the shutdown wakes the blocked accept, so the
        // loop sees it and ends. The descriptor is closed only after the join, since its number
        // could otherwise be reused while the thread still passes it to accept.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }

private:
    void serve() {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            // A failed accept goes back to the loop's condition, which is how the shutdown in the
            // destructor ends the thread.
            if (client < 0) continue;
            std::string head;
            char chunk[4096];
            // The head may arrive in pieces. Searching the whole text each time also finds a blank
            // line whose four characters are split between two reads.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, chunk, sizeof chunk, 0);
                // A client that closes early, or a read error, ends the reading, and what has
                // arrived so far is still echoed.
                if (n <= 0) break;
                head.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) +
                                       "\r\nConnection: close\r\n\r\n" + head;
            // MSG_NOSIGNAL turns a connection the client has already closed into an error result.
            // Without it SIGPIPE would end the test process.
            [[maybe_unused]] const auto sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The public route's handling of the control plane, without its TLS: what it forwards carries
// the mark "X-Tolvan-Remote-Forwarded: public-route", set by the proxy itself after it has
// dropped the hop-by-hop headers a client names, so no client can have it removed.
constexpr const char *kMarkingRoute = R"({
    http_port 8081
    https_port 8443
}

:8081 {
    handle /tolvan-remote/internal/* {
        respond 404
    }
    handle /tolvan-remote/* {
        reverse_proxy 127.0.0.1:8080 {
            header_up X-Tolvan-Remote-Forwarded "public-route"
        }
    }
    handle /echo/* {
        reverse_proxy 127.0.0.1:8099 {
            header_up X-Tolvan-Remote-Forwarded "public-route"
        }
    }
})";

int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    // Each search starts behind the last match, so overlapping matches count once: "aa" is found
    // twice in "aaaa". The part must not be empty, or the search would never move on.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(HostServicesEndToEnd, TheRoutesMarkKeepsHostEnrolmentOnTheMac) {
    TempDir data;
    AgentProcess agent({}, agentEnvironment(data));
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    HeadEcho echo(8099);
    const std::string route = kMarkingRoute;
    // Caddy's admin endpoint replaces the whole running configuration with the one posted, and the
    // content type tells it to read a Caddyfile instead of JSON. The control plane keeps its own
    // port and is still reached directly at the end.
    const auto loaded = LoopbackHttpClient(2019).raw("POST /load HTTP/1.1\r\nHost: 127.0.0.1:2019\r\n"
                                                    "Content-Type: text/caddyfile\r\nContent-Length: " +
                                                    std::to_string(route.size()) + "\r\n\r\n" + route);
    ASSERT_EQ(loaded.status, 200) << loaded.body;

    struct Row {
        const char *name;
        // Each non-empty value ends in a line break, so it can be spliced into a request just
        // before the next header or the closing blank line.
        std::string headers;  // what the client adds to be taken for the Mac itself
    };
    const Row rows[] = {
        {"a plain request", ""},
        {"the mark named hop-by-hop", "Connection: X-Tolvan-Remote-Forwarded\r\n"},
        {"every forwarding header named hop-by-hop", "Connection: keep-alive, x-tolvan-remote-forwarded, X-Forwarded-For\r\n"},
        {"a mark of its own", "X-Tolvan-Remote-Forwarded: no\r\nx-tolvan-remote-forwarded: \r\n"},
    };
    for (const auto &row : rows) {
        // Caddy delivers exactly its own mark.
        const auto echoed = LoopbackHttpClient(8081).raw("GET /echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n");
        ASSERT_EQ(echoed.status, 200) << row.name;
        std::string head = echoed.body;
        // Header names are case-insensitive. Lowering the head lets one search find every
        // spelling, and the cast keeps tolower from getting a negative value.
        for (auto &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The two counts belong together: the first rules out a second copy, such as the "no" of
        // the last row, and the second shows that the one left has the proxy's value.
        EXPECT_EQ(countOf(head, "x-tolvan-remote-forwarded:"), 1) << row.name << ":\n" << echoed.body;
        EXPECT_EQ(countOf(head, "x-tolvan-remote-forwarded: public-route\r\n"), 1) << row.name << ":\n" << echoed.body;

        // And the control plane answers enrolment and recovery only on the Mac.
        for (const std::string path : {"/tolvan-remote/hosts/enroll", "/tolvan-remote/hosts/recover-installation"}) {
            const std::string body = R"({"displayName":"Mac"})";
            const auto refused = LoopbackHttpClient(8081).raw(
                "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + row.headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            // These requests carry no account token, yet the answer is 403 and not the 401
            // expected of the direct request below. The check for the Mac therefore comes before
            // the account check.
            EXPECT_EQ(refused.status, 403) << row.name << " " << path;
            EXPECT_EQ(refused.reason(), "This request is only answered on the Mac itself.") << row.name << " " << path;
        }
    }
    EXPECT_EQ(httpGet(8081, "/tolvan-remote/health").status, 200) << "the route reaches the control plane";
    // On the Mac itself the request goes on to the account check.
    const auto direct = LoopbackHttpClient(8080).request("POST", "/tolvan-remote/hosts/enroll", {}, R"({"displayName":"Mac"})");
    EXPECT_EQ(direct.status, 401) << direct.body;

    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan::agent::harness
