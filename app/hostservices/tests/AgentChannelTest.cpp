/*
 * Drives an AgentChannel from the agent's end of two pipes and checks how reply lines are cut, how
 * long a silence is tolerated and what closing either end leads to. Bytes written to agentOutput
 * reach readLine(), and bytes given to write() come out of agentInput. Silence is measured on a
 * manual clock that the tests advance. Each read runs as a coroutine that leaves its result in a
 * shared holder, so a test can look at it while the read is still waiting.
 */
#include "hostservices/AgentChannel.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/HostServiceSupervisorError.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using Case = HostServiceSupervisorError::Case;
using process::FileDescriptor;

// Returns the read end first, then the write end. Close-on-exec keeps both out of child processes,
// where a leftover copy would hold the pipe open after the test closed its own.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Expects a single write to take everything; the longest line used here, 16,386 bytes, fits a
// default Linux pipe. A failed assertion leaves only this helper, and the test goes on.
void writeAll(const FileDescriptor &fd, const std::string &bytes) {
    ASSERT_EQ(fd.write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The channel over two pipes of the test: the test plays the agent.
struct ChannelFixture : testing::Test {
    ChannelFixture() {
        auto [requestsRead, requestsWrite] = makePipe();
        auto [repliesRead, repliesWrite] = makePipe();
        agentInput = std::move(requestsRead);
        agentOutput = std::move(repliesWrite);
        // The two limits the cases work around: 15 seconds of silence and 16,383 bytes in a line.
        channel.emplace(std::move(requestsWrite), std::move(repliesRead), clock, 15'000ms, 16'383);
    }
    ~ChannelFixture() override {
        // Waiting coroutines hold a reference to the channel, so they must finish before the
        // members are destroyed.
        channel->close();  // ends the reads still waiting
        clock.drain();
    }

    using Outcome = std::variant<std::monostate, std::string, Case>;
    // Starts a read whose outcome lands in the returned holder.
    std::shared_ptr<Outcome> startRead() {
        auto outcome = std::make_shared<Outcome>();
        // The lambda captures nothing on purpose: it is a temporary, and captures would be gone
        // once the coroutine suspends, while parameters live in the coroutine's frame.
        pending.push_back([](AgentChannel &c, std::shared_ptr<Outcome> o) -> QCoro::Task<> {
            try {
                *o = co_await c.readLine({});
            } catch (const HostServiceSupervisorError &e) {
                *o = e.errorCase();
            }
        }(*channel, outcome));
        clock.drain();
        return outcome;
    }
    // What is left in the reply pipe once the agent's end is closed.
    std::string restOfReplies() {
        // Closing the write end makes the loop finite: buffered lines are still read, then a read
        // ends without a string. An unfinished last line is therefore not part of the result.
        agentOutput.close();
        std::string rest;
        for (;;) {
            const auto outcome = startRead();
            clock.drain();
            if (const auto *line = std::get_if<std::string>(outcome.get())) {
                rest += *line + "\n";
                continue;
            }
            return rest;
        }
    }

    async::ManualClock clock;
    FileDescriptor agentInput;
    FileDescriptor agentOutput;
    std::optional<AgentChannel> channel;
    std::vector<QCoro::Task<>> pending;
};

struct Step {
    std::string bytes;  // written by the agent, then
    std::chrono::milliseconds wait;  // this much virtual time passes
};

struct ReadCase {
    const char *name;
    std::vector<Step> steps;
    std::variant<std::monostate, std::string, Case> outcome;  // monostate: still waiting
    bool usable;
    friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
};

class ReplyLine : public ChannelFixture, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReplyLine, EndsAsTheLimitsSay) {
    const auto &c = GetParam();
    // The read starts before the first step, so the silence counts from here. In the dribbled case
    // 44,997 ms pass in all, yet no single gap reaches 15,000 ms.
    const auto outcome = startRead();
    for (const auto &step : c.steps) {
        if (!step.bytes.empty()) writeAll(agentOutput, step.bytes);
        clock.advance(step.wait);
    }
    clock.drain();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(channel->isUsable(), c.usable);
}

// Exactly as long as the limit, not counting the line feed. One more byte fails at once, without
// waiting for a line feed.
const std::string kLongest(16'383, 'x');

INSTANTIATE_TEST_SUITE_P(Limits, ReplyLine, testing::Values(
    ReadCase{"WholeLine", {{"{\"ready\":true}\n", 0ms}}, std::string(R"({"ready":true})"), true},
    // The silence limit applies to each byte, not to the line.
    ReadCase{"DribbledSlowerThanTheLimitInTotal",
             {{"{", 14'999ms}, {"\"re", 14'999ms}, {"ady\":", 14'999ms}, {"true}\n", 0ms}},
             std::string(R"({"ready":true})"), true},
    ReadCase{"SilenceBeforeTheFirstByte", {{"", 14'999ms}}, std::monostate{}, true},
    ReadCase{"SilenceLimitBeforeTheFirstByte", {{"", 15'000ms}}, Case::responseTimeout, false},
    ReadCase{"SilenceLimitInsideTheLine", {{"{\"ready\"", 10'000ms}, {":", 15'000ms}}, Case::responseTimeout, false},
    ReadCase{"CarriageReturnStaysInTheLine", {{"{}\r\n", 0ms}}, std::string("{}\r"), true},
    ReadCase{"EmptyLine", {{"\n", 0ms}}, std::string(), true},
    ReadCase{"LongestLine", {{kLongest + "\n", 0ms}}, kLongest, true},
    ReadCase{"OneByteTooLong", {{kLongest + "y", 0ms}}, Case::invalidResponse, false},
    ReadCase{"PartOfALineIsNoLine", {{"{\"rest", 0ms}}, std::monostate{}, true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(ChannelFixture, ALineTakesNothingAfterItsLineFeed) {
    writeAll(agentOutput, "{\"a\":1}\n{\"b\":2}\n{\"c\"");
    const auto first = startRead();
    EXPECT_EQ(*first, Outcome(std::string(R"({"a":1})")));
    EXPECT_EQ(restOfReplies(), "{\"b\":2}\n");  // "{"c"" ends without a line feed: no line
}

TEST_F(ChannelFixture, AnOverLongLineLeavesItsTailInThePipe) {
    writeAll(agentOutput, kLongest + "yz\n");
    const auto read = startRead();
    EXPECT_EQ(*read, Outcome(Case::invalidResponse));
    // The y, byte 16,384, was read and broke the limit; nothing behind it was taken from the pipe.
    EXPECT_EQ(restOfReplies(), "z\n");
}

TEST_F(ChannelFixture, TheEndOfTheOutputInsideALineIsTheAgentsExit) {
    const auto read = startRead();
    writeAll(agentOutput, "{\"rest");
    clock.drain();
    EXPECT_EQ(*read, Outcome());
    agentOutput.close();
    clock.drain();
    async::runUntil([&] { return !std::holds_alternative<std::monostate>(*read); });
    EXPECT_EQ(*read, Outcome(Case::agentExited));
    // Unlike a timeout or an over-long line, the agent's exit does not mark the channel unusable.
    EXPECT_TRUE(channel->isUsable());
}

TEST_F(ChannelFixture, ClosingEndsAReadInFlightAndTheAgentSeesTheEndOfItsInput) {
    const auto read = startRead();
    channel->close();
    clock.drain();
    EXPECT_EQ(*read, Outcome(Case::agentExited));
    char byte = 0;
    EXPECT_EQ(agentInput.read(&byte, 1), 0) << "end of input";
    // The timer for the silence limit must go with the read it belonged to.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ChannelFixture, WritesWholeRequestsAndFailsOnceTheAgentStoppedReading) {
    async::runTask(channel->write({}, "{\"command\":\"ping\"}\n"));
    // 18 characters of JSON and the line feed.
    std::string got(19, '\0');
    ASSERT_EQ(agentInput.read(got.data(), got.size()), 19);
    EXPECT_EQ(got, "{\"command\":\"ping\"}\n");

    agentInput.close();
    try {
        async::runTask(channel->write({}, "{\"command\":\"ping\"}\n"));
        FAIL() << "written";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EPIPE);  // and no SIGPIPE ended this process
    }
}

TEST_F(ChannelFixture, AWriteWaitsWhileThePipeIsFullUpToTheSilenceLimit) {
    const std::string large(1 << 20, 'x');  // far more than a pipe holds
    std::optional<Case> failure;
    bool written = false;
    // Kept in a named variable because the suspended coroutine still uses the lambda's captures.
    auto write = [&]() -> QCoro::Task<> {
        try {
            co_await channel->write({}, large);
            written = true;
        } catch (const HostServiceSupervisorError &e) {
            failure = e.errorCase();
        }
    };
    auto first = write();
    // Nobody reads agentInput, so the write fills the pipe and then makes no progress until the
    // limit is reached.
    clock.advance(14'999ms);
    EXPECT_FALSE(written || failure);
    clock.advance(1ms);
    EXPECT_EQ(failure, Case::responseTimeout);
    EXPECT_FALSE(channel->isUsable());
}

}  // namespace
}  // namespace tolvan::hostservices
