#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::async {
namespace {

TEST(OneShot, RacingCallbacksOnOtherThreadsCompleteItExactlyOnce) {
    OneShot<std::string> result;
    std::optional<std::string> got;
    auto wait = [&]() -> QCoro::Task<> { got = co_await result.wait({}); };
    auto task = wait();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (result.complete(std::to_string(i))) ++winners;
        });
    }
    for (auto &t : threads) t.join();
    runTask(std::move(task));
    EXPECT_EQ(winners.load(), 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(result.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(runTask(result.wait({})), *got);  // a later wait sees the same value
}

TEST(OneShot, AFailureIsRethrownAndAStopCancelsTheWait) {
    OneShot<int> failing;
    failing.fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_THROW(runTask(failing.wait({})), std::runtime_error);

    OneShot<int> never;
    std::stop_source stop;
    ManualClock clock;
    bool cancelled = false;
    auto wait = [&]() -> QCoro::Task<> {
        try {
            co_await never.wait(stop.get_token());
        } catch (const Cancelled &) {
            cancelled = true;
        }
    };
    auto task = wait();
    stop.request_stop();
    clock.drain();
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tolvan::async
