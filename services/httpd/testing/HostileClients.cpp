// Hostile clients against a stand-in service process. The time-outs of the service are short
// here (HostileClients::kTimeout), so that the waits that are the behaviour under test stay
// brief; every wait for the service has a generous deadline.
#include "httpd/testing/HostileClients.h"

#include "httpd/testing/DescriptorLimit.h"
#include "httpd/testing/LoopbackHttpClient.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace tolvan::httpd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Waits until `condition` holds, up to `deadline`, looking every few milliseconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);  // polling the service's state from outside
    }
    return true;
}

// The start of something the service must wait for the rest of: a request head, or a TLS
// record that announces more than has come.
std::string unfinished(bool tls) { return tls ? std::string("\x16\x03\x01\x40\x00", 5) : "GET / HTTP/1.1\r\nX-A: "; }

// As much as a client can make the service hold without finishing anything: a body short of its
// length, or a TLS record short of its length.
std::string holding(bool tls) {
    if (tls) return std::string("\x16\x03\x01\x40\x00", 5) + std::string(16'000, 'x');
    return "POST /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65'000, 'x');
}

}  // namespace

void PrintTo(const ServiceUnderAttack &service, std::ostream *os) { *os << service.name; }

void HostileClients::SetUp() {
    std::signal(SIGPIPE, SIG_IGN);  // writes of the TLS client to a closed connection
    std::string pattern = (std::filesystem::temp_directory_path() / "hostile-clients-XXXXXX").string();
    m_dir = ::mkdtemp(pattern.data());
    m_service = GetParam().start(m_dir, kTimeout);
    ASSERT_TRUE(m_service);
    const auto port = m_service->waitUntilListening();
    ASSERT_TRUE(port) << GetParam().name << " did not start";
    m_port = *port;
    ASSERT_TRUE(servesANormalClient());
    m_baselineKiB = m_service->peakResidentKiB();
}

void HostileClients::TearDown() {
    m_service.reset();
    std::filesystem::remove_all(m_dir);
}

std::unique_ptr<RawConnection> HostileClients::normalConnection() const {
    return std::make_unique<RawConnection>(m_port, clientOptions());
}

std::string HostileClients::normalRequest() const {
    return "GET " + GetParam().normalPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

::testing::AssertionResult HostileClients::servesANormalClient(std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    std::string last = "no answer";
    while (Clock::now() < until) {
        try {
            LoopbackHttpClient client(m_port, GetParam().tls);
            const auto reply = client.request("GET", GetParam().normalPath);
            if (reply.status == 200) return ::testing::AssertionSuccess();
            last = "status " + std::to_string(reply.status);
        } catch (const std::runtime_error &e) {
            last = e.what();
        }
    }
    return ::testing::AssertionFailure() << "a normal client was not served: " << last;
}

std::int64_t HostileClients::peakGrowthMiB() const { return (m_service->peakResidentKiB() - m_baselineKiB) / 1024; }

TEST_P(HostileClients, AClientThatDoesNotReadItsAnswersIsClosed) {
    RawConnection hostile(m_port, {.tls = GetParam().tls, .receiveBufferBytes = 4096});
    std::string burst;
    while (burst.size() < 4 * 1024) burst += normalRequest();
    // At about 2 MB/s, a pace the service keeps up with, so its input never piles up: only
    // the answers it cannot hand over would.
    std::size_t sent = 0;
    const auto until = Clock::now() + 15s;
    while (!hostile.closedByPeer() && Clock::now() < until) {
        sent += hostile.send(burst, 1s);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(hostile.closedByPeer()) << (sent >> 20) << " MiB of requests were taken without their answers being read";
    EXPECT_LT(peakGrowthMiB(), 16);
    EXPECT_TRUE(servesANormalClient());
}

TEST_P(HostileClients, AtTheDescriptorLimitAcceptingPausesAndResumes) {
    constexpr unsigned long kLimit = 64;
    m_service->limitDescriptors(kLimit);
    std::vector<std::unique_ptr<RawConnection>> hostiles;
    for (int i = 0; i < 100; ++i) {
        hostiles.push_back(std::make_unique<RawConnection>(m_port));
        hostiles.back()->send(unfinished(GetParam().tls));
    }
    ASSERT_TRUE(eventually([&] { return m_service->openDescriptors() >= kLimit; }, 10s))
        << m_service->openDescriptors() << " descriptors open";
    // Out of descriptors, with every connection busy: the service waits instead of retrying.
    const auto before = m_service->cpuTime();
    std::this_thread::sleep_for(1s);  // the window in which a spinning accept would burn the CPU
    EXPECT_LT(m_service->cpuTime() - before, 300ms);

    hostiles.clear();
    EXPECT_TRUE(servesANormalClient(10s)) << "accepting did not resume";
}

TEST_P(HostileClients, ConnectionsHoldingBufferedBytesStayWithinTheMemoryBound) {
    constexpr int kHostiles = 3000;  // about three times what the service admits at once
    if (!raiseDescriptorLimit(kHostiles + 256)) GTEST_SKIP() << "this process may not open enough descriptors";
    m_service->limitDescriptors(kHostiles + 256);
    std::vector<std::unique_ptr<RawConnection>> hostiles;
    for (int i = 0; i < kHostiles; ++i) {
        hostiles.push_back(std::make_unique<RawConnection>(m_port, RawConnection::Options{.waitForConnect = false}));
    }
    const std::string bytes = holding(GetParam().tls);
    for (auto &hostile : hostiles) hostile->send(bytes, 50ms);
    eventually([&] { return m_service->openDescriptors() >= 1024; }, 10s);
    std::this_thread::sleep_for(500ms);  // the service takes in what the connections sent
    EXPECT_LT(peakGrowthMiB(), 110);
    // They time out and make room for the normal client.
    EXPECT_TRUE(servesANormalClient(4 * kTimeout + 10s));

    hostiles.clear();
    EXPECT_TRUE(eventually([&] { return m_service->residentKiB() - m_baselineKiB < 24 * 1024; }, 10s))
        << "memory did not return: " << (m_service->residentKiB() - m_baselineKiB) / 1024 << " MiB more than before";
}

TEST_P(HostileClients, AHalfClosedRequestIsStillAnswered) {
    for (const int pipelined : {1, 3}) {
        auto client = normalConnection();
        std::string requests;
        for (int i = 0; i < pipelined; ++i) requests += normalRequest();
        ASSERT_EQ(client->send(requests), requests.size());
        client->shutdownWrite();
        const auto answers = client->receiveUntilClosed(10s);
        EXPECT_EQ(countOf(answers, "HTTP/1.1 200 "), pipelined) << answers;
        EXPECT_TRUE(client->closedByPeer());
    }
}

TEST_P(HostileClients, SlowRequestsAreRefusedAtTheirTimeOutWhileOthersAreServed) {
    constexpr int kSlow = 800;
    if (!raiseDescriptorLimit(kSlow + 256)) GTEST_SKIP() << "this process may not open enough descriptors";
    m_service->limitDescriptors(kSlow + 256);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(normalConnection());
        slow.back()->send("GET " + GetParam().normalPath + " HTTP/1.1\r\n");
    }
    EXPECT_TRUE(servesANormalClient(2s));
    int refused = 0;
    const auto until = Clock::now() + 4 * kTimeout + 10s;
    for (auto &connection : slow) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto answer = connection->receiveUntilClosed(std::max(left, 1ms));
        if (answer.starts_with("HTTP/1.1 408 ") && connection->closedByPeer()) ++refused;
    }
    EXPECT_EQ(refused, kSlow);
}

TEST_P(HostileClients, ARequestDribbledAByteAtATimeIsRefusedAtItsTimeOut) {
    std::vector<std::unique_ptr<RawConnection>> dribblers;
    for (int i = 0; i < 10; ++i) {
        dribblers.push_back(normalConnection());
        dribblers.back()->send("GET " + GetParam().normalPath + " HTTP/1.1\r\n");
    }
    // A header byte every 100 ms, for three time-outs; sending every byte of a request in
    // time does not make the request itself late.
    std::vector<std::string> answers(dribblers.size());
    const auto until = Clock::now() + 3 * kTimeout;
    while (Clock::now() < until) {
        for (std::size_t i = 0; i < dribblers.size(); ++i) {
            if (!answers[i].empty()) continue;
            if (auto received = dribblers[i]->receiveSome(4096, 0ms)) answers[i] = *received;
            else dribblers[i]->send("X");
        }
        std::this_thread::sleep_for(100ms);  // the dribbling pace
    }
    for (const auto &answer : answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(servesANormalClient());
}

TEST_P(HostileClients, OversizedHeadsAndBodiesAreRefused) {
    struct Row {
        const char *name;
        std::string head;
        const char *status;
    };
    const Row rows[] = {
        {"an endless header line", "GET / HTTP/1.1\r\nX-A: ", "HTTP/1.1 431 "},
        {"a body of 100 MB", "POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413 "},
    };
    for (const auto &row : rows) {
        auto hostile = normalConnection();
        // Far more than any limit, and less than what the service drops while it lingers.
        hostile->send(row.head + std::string(1 << 20, 'a'));
        EXPECT_TRUE(hostile->receiveUntilClosed(10s).starts_with(row.status)) << row.name;
    }
    EXPECT_LT(peakGrowthMiB(), 16);
    EXPECT_TRUE(servesANormalClient());
}

TEST_P(HostileClients, SilentConnectionsDoNotKeepOthersOut) {
    constexpr int kSilent = 1200;  // more than the service admits at once
    if (!raiseDescriptorLimit(kSilent + 256)) GTEST_SKIP() << "this process may not open enough descriptors";
    m_service->limitDescriptors(kSilent + 256);
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<RawConnection>(m_port, RawConnection::Options{.waitForConnect = false}));
    }
    // Served at once, well before any of them could have timed out.
    EXPECT_TRUE(servesANormalClient(3s));
    EXPECT_LT(peakGrowthMiB(), 32);
}

TEST_P(HostileClients, SigtermEndsTheServiceCleanly) {
    auto open = normalConnection();
    open->send(unfinished(GetParam().tls));
    const auto status = m_service->terminate(10s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace tolvan::httpd::testing
