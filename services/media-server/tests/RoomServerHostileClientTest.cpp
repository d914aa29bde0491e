// The room server as the agent starts it, under clients that do what no room client does: hold
// connections without a join, send large messages before one, subscribe and never read. After
// each, a participant with a good token must still join at once and the server's memory must
// have stayed within a bound. Runs in a network namespace of its own (port 7880 is fixed).
#include "httpd/testing/DescriptorLimit.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/RawConnection.h"
#include "httpd/testing/ServiceProcess.h"
#include "media/RoomClientMessage.h"
#include "media/RoomServerMessage.h"
#include "media/RoomVideoFrame.h"
#include "support/MediaServerRun.h"
#include "support/RawRoomSocket.h"
#include "support/TestTokens.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace tolvan::mediaserver {
namespace {

using namespace std::chrono_literals;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::RawConnection;
using httpd::testing::ServiceProcess;
using protocol::RoomClientMessage;
using protocol::RoomServerMessage;
using testing::RawRoomSocket;
using testing::TokenClaims;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRoomPort = 7880;
constexpr std::uint16_t kControlPort = 7881;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);  // polling the server's state from outside
    }
    return true;
}

TokenClaims as(std::string identity) {
    TokenClaims claims;
    claims.identity = std::move(identity);
    return claims;
}

class RoomServerHostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        std::string pattern = (std::filesystem::temp_directory_path() / "room-hostile-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        m_server = testing::startMediaServer(TOLVAN_MEDIA_SERVER_EXECUTABLE, m_dir, kControlPort);
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(joinsAParticipant("client-0"));
        m_baselineKiB = m_server->peakResidentKiB();
    }
    void TearDown() override {
        m_server.reset();
        std::filesystem::remove_all(m_dir);
    }

    // A participant with a good token joins within `deadline` and is in its room.
    ::testing::AssertionResult joinsAParticipant(const std::string &identity,
                                                 std::chrono::milliseconds deadline = 5s) const {
        const auto until = Clock::now() + deadline;
        try {
            RawRoomSocket socket(kRoomPort);
            socket.sendText(RoomClientMessage{RoomClientMessage::Join{1, testing::signToken(as(identity)), std::nullopt}}
                                .write());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const auto answer = socket.readServerMessage(std::max(left, 1ms));
            if (!answer) return ::testing::AssertionFailure() << identity << " had no answer to its join";
            if (!std::holds_alternative<RoomServerMessage::Joined>(answer->body)) {
                return ::testing::AssertionFailure() << identity << " was answered " << answer->write();
            }
            return ::testing::AssertionSuccess();
        } catch (const std::runtime_error &e) {
            return ::testing::AssertionFailure() << identity << " could not connect: " << e.what();
        }
    }
    std::int64_t peakGrowthMiB() const { return (m_server->peakResidentKiB() - m_baselineKiB) / 1024; }
    nlohmann::json describe(const std::string &identity) const {
        return LoopbackHttpClient(kControlPort).request("GET", "/rooms/session-1/participants/" + identity).json();
    }
    // Whether the participant is in its room with its connection.
    bool connected(const std::string &identity) const { return describe(identity).value("connected", false); }

    std::string m_dir;
    std::unique_ptr<ServiceProcess> m_server;
    std::int64_t m_baselineKiB = 0;
};

// MARK: connections without a join

struct HolderCase {
    const char *name;
    // Opens one connection that holds a slot without ever joining.
    std::function<std::unique_ptr<void, void (*)(void *)>()> open;
};
void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }
class SlotHolders : public RoomServerHostileClients, public ::testing::WithParamInterface<HolderCase> {};

template <class T>
std::unique_ptr<void, void (*)(void *)> held(std::unique_ptr<T> connection) {
    return {connection.release(), [](void *p) { delete static_cast<T *>(p); }};
}

// A WebSocket that never joins; none when the server closed it before its handshake was answered.
std::unique_ptr<void, void (*)(void *)> idleWebSocket() {
    try {
        return held(std::make_unique<RawRoomSocket>(kRoomPort));
    } catch (const std::runtime_error &) {
        return {nullptr, [](void *) {}};
    }
}

TEST_P(SlotHolders, NeverKeepAJoiningParticipantOut) {
    constexpr int kHolders = 300;  // more than the server admits at once of either kind
    if (!httpd::testing::raiseDescriptorLimit(kHolders + 256)) GTEST_SKIP() << "this process may not open enough descriptors";
    std::vector<std::unique_ptr<void, void (*)(void *)>> holders;
    for (int i = 0; i < kHolders; ++i) holders.push_back(GetParam().open());
    // At once, well before any of them could have timed out, and again while more come.
    EXPECT_TRUE(joinsAParticipant("client-1"));
    for (int i = 0; i < 50; ++i) holders.push_back(GetParam().open());
    EXPECT_TRUE(joinsAParticipant("client-2"));
    EXPECT_TRUE(describe("client-1").contains("sid"));  // in its room, waiting for a resume
    EXPECT_LT(peakGrowthMiB(), 32);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlotHolders, ::testing::Values(
    HolderCase{"SilentTcpConnections", [] {
        return held(std::make_unique<RawConnection>(kRoomPort, RawConnection::Options{.waitForConnect = false}));
    }},
    HolderCase{"WebSocketsThatNeverJoin", idleWebSocket}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RoomServerHostileClients, ALargeMessageBeforeTheJoinIsRefusedAndItsMemoryReturns) {
    constexpr int kSenders = 120;
    const std::string large(8 * 1024 * 1024 - 64, 'x');
    // Text or binary alike, each a byte short of its end, so that the server would hold it all.
    std::string text = testing::maskedFrame(0x1, large);
    text.pop_back();
    std::string binary = testing::maskedFrame(0x2, large);
    binary.pop_back();
    std::vector<std::unique_ptr<RawRoomSocket>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<RawRoomSocket>(kRoomPort));
        senders.back()->sendRaw(i % 2 ? text : binary);
    }
    int closed = 0;
    for (auto &sender : senders) {
        while (sender->read(5s)) {
        }
        if (sender->isClosed()) ++closed;
    }
    EXPECT_EQ(closed, kSenders);
    EXPECT_LT(peakGrowthMiB(), 64);
    senders.clear();
    EXPECT_TRUE(eventually([&] { return m_server->residentKiB() - m_baselineKiB < 16 * 1024; }, 10s))
        << "memory did not return: " << (m_server->residentKiB() - m_baselineKiB) / 1024 << " MiB more than before";
    EXPECT_TRUE(joinsAParticipant("client-1"));
}

// MARK: joined participants

std::string frameMessage(const std::string &sid, std::size_t size) {
    return protocol::RoomVideoFrame{sid, true, 1920, 1080, 0, 0}.writeHeader() + std::string(size, 'f');
}

TEST_F(RoomServerHostileClients, ASubscriberThatNeverReadsIsCutAtItsQueueBound) {
    RawRoomSocket publisher(kRoomPort);
    ASSERT_TRUE(publisher.join(testing::signToken(as("host-1"))));
    RawRoomSocket sink(kRoomPort, 16 * 1024);
    ASSERT_TRUE(sink.join(testing::signToken(as("client-1"))));
    const auto sid = publisher.publishScreenTrack();
    ASSERT_TRUE(sid);
    // Keyframes only, so that no frame waits for a keyframe and every one is offered to the
    // sink; and reliable data past the bound, which the server may not drop.
    const std::string frame = frameMessage(*sid, 512 * 1024);
    const std::string data(200 * 1024, 'd');
    bool cut = false;
    for (int i = 0; i < 400 && !cut; ++i) {
        publisher.sendBinary(frame);
        publisher.sendText(RoomClientMessage{RoomClientMessage::SendData{"t", true, {"client-1"}, data}}.write());
        if (i % 20 == 19) cut = !connected("client-1");
    }
    EXPECT_TRUE(eventually([&] { return !connected("client-1"); }, 10s)) << "the sink was never cut off";
    EXPECT_LT(peakGrowthMiB(), 48);
    EXPECT_TRUE(joinsAParticipant("client-2"));
}

}  // namespace
}  // namespace tolvan::mediaserver
