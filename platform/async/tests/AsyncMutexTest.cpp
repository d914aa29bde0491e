#include "async/AsyncMutex.h"
#include "async/Cancelled.h"
#include "async/TaskScope.h"
#include "async/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, TurnsGoFirstInFirstOutAndACancelledWaiterLeavesTheQueue) {
    ManualClock clock;
    AsyncMutex mutex;
    TaskScope scope;
    std::vector<std::string> log;
    std::stop_source cancelB;
    auto worker = [&](std::string name, std::stop_token token) {
        scope.spawn([&, name, token](std::stop_token) -> QCoro::Task<> {
            try {
                auto lock = co_await mutex.lock(token);
                log.push_back(name + " in");
                co_await clock.sleepFor({}, 1s);
                log.push_back(name + " out");
            } catch (const Cancelled &) {
                log.push_back(name + " cancelled");
            }
        });
    };
    worker("a", {});
    worker("b", cancelB.get_token());
    worker("c", {});
    worker("d", {});
    cancelB.request_stop();
    clock.advance(3s);
    EXPECT_EQ(log, (std::vector<std::string>{"a in", "b cancelled", "a out", "c in", "c out", "d in", "d out"}));
    EXPECT_FALSE(mutex.isLocked());
}

}  // namespace
}  // namespace tolvan::async
