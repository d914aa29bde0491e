/*
 * Checks how a route is handed to the agent and how the media server is then polled until it
 * answers, if the agent reports a restart. A fake control plays the agent and a local HTTP server
 * plays the media server. Time moves only when a test advances the manual clock, so a test that
 * needs a timeout runs the route in the background and alternates between waiting for a request
 * and moving the clock. An attempt that gets no answer costs 1 s of timeout and 250 ms of pause.
 */
#include "hostservices/HostServicesRoute.h"

#include "account/EndpointRegistryError.h"
#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "hostservices/testing/FakeHostServiceControl.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using account::EndpointRegistryError;
using http::ScriptedResponse;
using Operation = FakeHostServiceControl::Operation;

// The members are declared in the order they depend on each other: the server and the route take
// the clock, and the route also takes the services and the server's base URL.
class HostServicesRouteTest : public testing::Test {
protected:
    async::ManualClock clock;
    http::HttpTestServer media{clock};
    FakeHostServiceControl services;
    HostServicesRoute route{services, std::make_shared<http::NetworkHttpClient>(clock), clock, media.baseUrl()};

    HostServicesRouteTest() { services.setAgentRunning(true); }

    // The route applied in the background, so that the test can move time.
    struct Running {
        // Empty while the route is still running, so has_value() is the signal that it ended,
        // whichever way.
        std::optional<std::exception_ptr> outcome;  // nullptr: it succeeded
        QCoro::Task<> task;
    };
    // The state lives on the heap because the coroutine keeps a reference to it; its address must
    // not change when the pointer is returned. The caller has to hold the result until the route
    // has ended.
    std::unique_ptr<Running> apply(std::stop_token stop = {}, QString publicIPv4 = "203.0.113.7") {
        auto running = std::make_unique<Running>();
        // Captures nothing on purpose: captures would live in the lambda object, which is gone
        // after this statement, while parameters are kept in the coroutine's own frame.
        running->task = [](HostServicesRoute &r, Running &state, std::stop_token s, QString address) -> QCoro::Task<> {
            try {
                co_await r.applyHostServicesRoute(s, address, "192.168.1.20", 30001, 40001);
                state.outcome = nullptr;
            } catch (...) {
                state.outcome = std::current_exception();
            }
        }(route, *running, std::move(stop), std::move(publicIPv4));
        return running;
    }
    // Lets the media server's `attempt`-th request arrive and lets it time out, then the pause.
    void attemptTimesOut(std::size_t attempt) {
        // The request must have arrived before the clock moves, or the advance could pass before
        // its timeout is running.
        async::runUntil([&] { return media.requests().size() == attempt; });
        // Two separate steps, since the pause begins only once the timeout has fired.
        clock.advance(1s);
        clock.advance(250ms);
    }
    static void expectInvalidEndpoint(const std::exception_ptr &outcome) {
        // Returns from this helper on null, as rethrowing a null exception_ptr is undefined.
        ASSERT_TRUE(outcome);
        try {
            std::rethrow_exception(outcome);
        } catch (const EndpointRegistryError &e) {
            EXPECT_EQ(e.errorCase(), EndpointRegistryError::Case::invalidEndpoint);
        } catch (...) {
            ADD_FAILURE() << "not an EndpointRegistryError";
        }
    }
};

TEST_F(HostServicesRouteTest, HandsTheRouteToTheAgentAsItIs) {
    // 0 and 65535 are the ends of the 16-bit port range; both reach the agent unchanged. With no
    // answer enqueued, the fake reports no restart.
    async::runTask(route.applyHostServicesRoute({}, "203.0.113.7", "192.168.1.20", 0, 65535));
    ASSERT_EQ(services.calls().size(), 1u);
    const auto &call = services.calls()[0];
    EXPECT_EQ(call.operation, Operation::applyRoute);
    EXPECT_EQ(call.publicIPv4, "203.0.113.7");
    EXPECT_EQ(call.privateIPv4, "192.168.1.20");
    EXPECT_EQ(call.liveKitTCPPort, 0);
    EXPECT_EQ(call.liveKitUDPPort, 65535);
    EXPECT_TRUE(media.requests().empty()) << "nothing restarted, nothing to wait for";
}

TEST_F(HostServicesRouteTest, PublicAddressNeedsFourParts) {
    for (const char *address : {"1.2.3", "1.2.3.4.5", "", "1234"}) {
        EXPECT_THROW(async::runTask(route.applyHostServicesRoute({}, address, "10.0.0.2", 1, 2)), EndpointRegistryError)
            << address;
    }
    EXPECT_TRUE(services.calls().empty()) << "the agent is not asked";
    // The parts themselves are the agent's to check.
    async::runTask(route.applyHostServicesRoute({}, "1..3.4", "10.0.0.2", 1, 2));
    ASSERT_EQ(services.calls().size(), 1u);
    EXPECT_EQ(services.calls()[0].publicIPv4, "1..3.4");
}

TEST_F(HostServicesRouteTest, SupervisorErrorPassesUnchanged) {
    services.enqueue(Operation::applyRoute,
                     FakeHostServiceControl::failedWith(HostServiceSupervisorError::service("The Mac's public route is invalid.")));
    try {
        async::runTask(route.applyHostServicesRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001));
        ADD_FAILURE() << "no error";
    } catch (const HostServiceSupervisorError &e) {
        EXPECT_EQ(e.errorCase(), HostServiceSupervisorError::Case::service);
        EXPECT_EQ(e.userText(), "The Mac's public route is invalid.");
    }
    EXPECT_TRUE(media.requests().empty());
}

TEST_F(HostServicesRouteTest, AnyAnswerOfTheRestartedMediaServerEndsTheWait) {
    // true is the agent's word that the media server restarted, which is what starts the polling.
    services.enqueue(Operation::applyRoute, FakeHostServiceControl::answered(true));
    media.enqueue(ScriptedResponse::json(404, R"({"reason":"Not found."})"));
    async::runTask(route.applyHostServicesRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001));
    ASSERT_EQ(media.requests().size(), 1u);
    EXPECT_EQ(media.requests()[0].method, "GET");
    EXPECT_EQ(media.requests()[0].target, "/");
    // The first request goes out without a pause before it.
    EXPECT_EQ(clock.elapsed(), 0s);
}

TEST_F(HostServicesRouteTest, MediaServerThatAnswersLateIsAskedAgain) {
    services.enqueue(Operation::applyRoute, FakeHostServiceControl::answered(true));
    media.enqueue(ScriptedResponse::json(200, "{}").after(1001ms));  // too late for its second
    media.enqueue(ScriptedResponse::json(200, "{}").after(1001ms));
    // 999 ms is just inside the limit of 1 s that the two answers before it miss by 1 ms.
    media.enqueue(ScriptedResponse::json(200, R"({"status":"ok"})").after(999ms));
    const auto running = apply();
    attemptTimesOut(1);
    attemptTimesOut(2);
    async::runUntil([&] { return media.requests().size() == 3; });
    clock.advance(999ms);
    async::runUntil([&] { return running->outcome.has_value(); });
    EXPECT_FALSE(*running->outcome);
    EXPECT_EQ(media.requests().size(), 3u);
    // Two failed attempts of 1250 ms and the 999 ms of the third make 3499 ms.
    EXPECT_EQ(clock.elapsed(), 2 * 1250ms + 999ms);
}

TEST_F(HostServicesRouteTest, MediaServerThatNeverAnswersFailsAfterTwentyAttempts) {
    services.enqueue(Operation::applyRoute, FakeHostServiceControl::answered(true));
    media.setHandler([](const http::CapturedRequest &) { return ScriptedResponse::hold(); });
    const auto running = apply();
    // Attempts 1 to 19 take 19 * 1.25 s = 23.75 s. The twentieth is stepped by hand below, to look
    // at the outcome 1 ms before its pause ends at 25 s.
    for (std::size_t attempt = 1; attempt < 20; ++attempt) attemptTimesOut(attempt);
    async::runUntil([&] { return media.requests().size() == 20; });
    clock.advance(1s);
    clock.advance(249ms);
    EXPECT_FALSE(running->outcome) << "the last pause is still running";
    clock.advance(1ms);
    async::runUntil([&] { return running->outcome.has_value(); });
    expectInvalidEndpoint(*running->outcome);
    EXPECT_EQ(media.requests().size(), 20u);
    EXPECT_EQ(clock.elapsed(), 25s);
}

TEST_F(HostServicesRouteTest, StopDuringThePauseIsCancellation) {
    services.enqueue(Operation::applyRoute, FakeHostServiceControl::answered(true));
    media.setHandler([](const http::CapturedRequest &) { return ScriptedResponse::hold(); });
    std::stop_source stop;
    const auto running = apply(stop.get_token());
    async::runUntil([&] { return media.requests().size() == 1; });
    // Ends the first attempt by timeout, so that the stop meets the route in its pause.
    clock.advance(1s);
    stop.request_stop();
    // The clock stands still here: the stop itself has to end the pause.
    async::runUntil([&] { return running->outcome.has_value(); });
    ASSERT_TRUE(*running->outcome);
    EXPECT_THROW(std::rethrow_exception(*running->outcome), async::Cancelled);
    // Time enough for several more attempts, had the route gone on polling.
    clock.advance(10s);
    EXPECT_EQ(media.requests().size(), 1u);
}

TEST_F(HostServicesRouteTest, ThePreconditionIsCheckedRightBeforeTheCommandAndCanStopIt) {
    // A type known only to this test, so catching it shows that the exception came through
    // unchanged.
    struct Refused : std::exception {};
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // Both rounds share one fake, so the calls are counted relative to the start of the round.
        const auto before = services.calls().size();
        bool refused = false;
        try {
            async::runTask(route.applyHostServicesRoute({}, "203.0.113.7", "192.168.1.20", 30001, 40001, [&] {
                if (refuse) throw Refused();
            }));
        } catch (const Refused &) {
            refused = true;
        }
        EXPECT_EQ(refused, refuse);
        EXPECT_EQ(services.calls().size(), before + (refuse ? 0 : 1));  // a refused command is not sent
    }
    EXPECT_EQ(services.preconditionsChecked(), 2);
}

}  // namespace
}  // namespace tolvan::hostservices
