#include "async/Generations.h"
#include "async/TaskScope.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

// Records how each task of a tree ended.
struct Outcomes {
    std::vector<std::string> cancelled;
    std::vector<std::string> finished;
};

QCoro::Task<> sleeper(ManualClock &clock, std::stop_token stop, Outcomes &out, std::string name,
                      std::chrono::seconds duration) {
    try {
        co_await clock.sleepFor(stop, duration);
    } catch (const Cancelled &) {
        out.cancelled.push_back(name);
        throw;
    }
    out.finished.push_back(name);
}

// A child that runs two grandchildren in a scope of its own, bound to its token.
QCoro::Task<> parent(ManualClock &clock, std::stop_token stop, Outcomes &out, std::string name) {
    TaskScope children(stop);
    children.spawn([&clock, &out, name](std::stop_token t) { return sleeper(clock, t, out, name + ".a", 1h); });
    children.spawn([&clock, &out, name](std::stop_token t) { return sleeper(clock, t, out, name + ".b", 2h); });
    co_await sleeper(clock, stop, out, name, 3h);
    co_await children.join();
}

TEST(TaskScope, CancelStopsTheWholeTreeAndJoinReturns) {
    ManualClock clock;
    Outcomes out;
    TaskScope scope;
    for (std::string name : {"p1", "p2"}) {
        scope.spawn([&clock, &out, name](std::stop_token t) { return parent(clock, t, out, name); });
    }
    clock.advance(30min);
    EXPECT_EQ(scope.running(), 2u);
    scope.cancel();
    clock.drain();
    EXPECT_EQ(out.cancelled.size(), 6u);
    EXPECT_TRUE(out.finished.empty());
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_NO_THROW(runTask(scope.join()));
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // The scope takes new children after a cancel; they run to their end.
    scope.spawn([&clock, &out](std::stop_token t) { return sleeper(clock, t, out, "again", 5s); });
    clock.advance(5s);
    EXPECT_EQ(out.finished, std::vector<std::string>{"again"});
}

TEST(TaskScope, UncancelledTreeRunsToTheEndInVirtualTime) {
    ManualClock clock;
    Outcomes out;
    TaskScope scope;
    scope.spawn([&clock, &out](std::stop_token t) { return parent(clock, t, out, "p"); });
    clock.advance(3h);
    EXPECT_EQ(out.finished, (std::vector<std::string>{"p.a", "p.b", "p"}));
    EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, JoinRethrowsTheFirstRealErrorNotCancellation) {
    ManualClock clock;
    TaskScope scope;
    Outcomes out;
    scope.spawn([&clock, &out](std::stop_token t) { return sleeper(clock, t, out, "long", 1h); });
    scope.spawn([&clock](std::stop_token t) -> QCoro::Task<> {
        co_await clock.sleepFor(t, 1s);
        throw std::runtime_error("first");
    });
    scope.spawn([&clock](std::stop_token t) -> QCoro::Task<> {
        co_await clock.sleepFor(t, 2s);
        throw std::runtime_error("second");
    });
    clock.advance(2s);
    scope.cancel();
    try {
        runTask(scope.join());
        FAIL() << "join did not rethrow";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(out.cancelled, std::vector<std::string>{"long"});
    EXPECT_NO_THROW(runTask(scope.join()));  // the error is reported once
}

TEST(TaskScope, DestructionStopsChildrenWhichUnwindOnTheirOwn) {
    ManualClock clock;
    Outcomes out;
    {
        TaskScope scope;
        scope.spawn([&clock, &out](std::stop_token t) { return parent(clock, t, out, "p"); });
        clock.advance(1min);
    }
    clock.drain();
    EXPECT_EQ(out.cancelled.size(), 3u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TaskScope, ParentTokenStopsTheScopeForGood) {
    ManualClock clock;
    Outcomes out;
    std::stop_source parentSource;
    TaskScope scope(parentSource.get_token());
    scope.spawn([&clock, &out](std::stop_token t) { return sleeper(clock, t, out, "before", 1h); });
    parentSource.request_stop();
    scope.spawn([&clock, &out](std::stop_token t) { return sleeper(clock, t, out, "after", 1h); });
    clock.drain();
    EXPECT_EQ(out.cancelled, (std::vector<std::string>{"before", "after"}));
}

TEST(Generations, ANewerLoopRetiresTheOlderAtOnce) {
    ManualClock clock;
    Generations generations;
    TaskScope scope;
    std::vector<std::string> log;
    auto loop = [&](std::string name) {
        const auto generation = generations.begin();
        scope.spawn([&, name, generation](std::stop_token) -> QCoro::Task<> {
            for (;;) {
                try {
                    co_await clock.sleepFor(generation.stop, 1s);
                } catch (const Cancelled &) {
                    log.push_back(name + " retired");
                    throw;
                }
                if (!generations.isCurrent(generation.id)) co_return;
                log.push_back(name + " tick");
            }
        });
        return generation.id;
    };
    const auto first = loop("first");
    clock.advance(1s);
    const auto second = loop("second");
    EXPECT_FALSE(generations.isCurrent(first));
    EXPECT_TRUE(generations.isCurrent(second));
    clock.advance(1s);
    generations.retire();
    EXPECT_FALSE(generations.isCurrent(second));
    clock.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"first tick", "first retired", "second tick", "second retired"}));
}

}  // namespace
}  // namespace tolvan::async
