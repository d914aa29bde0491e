#include "async/TaskHandle.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

// A body that notes its start, sleeps an hour of the clock and notes how it ended.
TaskHandle::Body sleeper(ManualClock &clock, std::vector<std::string> &log) {
    return [&clock, &log](std::stop_token stop) -> QCoro::Task<> {
        log.push_back("started");
        try {
            co_await clock.sleepFor(stop, 1h);
        } catch (const Cancelled &) {
            log.push_back("stopped");
            throw;
        }
        log.push_back("ended");
    };
}

bool endedCancelled(const TaskHandle &task) {
    const auto error = runTask(task.outcome({})).error;
    return error && isCancellation(error);
}

TEST(TaskHandle, StartsAtOnceOrOnTheNextTurnAndTellsANormalEnd) {
    for (const auto when : {TaskHandle::Start::now, TaskHandle::Start::nextTurn}) {
        ManualClock clock;
        std::vector<std::string> log;
        const auto task = TaskHandle::make();
        task->start(sleeper(clock, log), when);
        EXPECT_EQ(log.size(), when == TaskHandle::Start::now ? 1u : 0u);
        clock.drain();
        EXPECT_EQ(log, std::vector<std::string>{"started"});
        EXPECT_FALSE(task->hasEnded());
        clock.advance(1h);
        EXPECT_TRUE(task->hasEnded());
        EXPECT_EQ(log, (std::vector<std::string>{"started", "ended"}));
        EXPECT_FALSE(runTask(task->outcome({})).error);
        EXPECT_NO_THROW(runTask(task->finished({})));
    }
}

TEST(TaskHandle, KeepsTheErrorItsBodyEndedWith) {
    const auto task = TaskHandle::make();
    task->start([](std::stop_token) -> QCoro::Task<> {
        throw std::runtime_error("no route");
        co_return;
    });
    const auto error = runTask(task->outcome({})).error;
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

TEST(TaskHandle, StopsOnCancelWithItsParentAndWithItsLastHandle) {
    struct Case {
        const char *name;
        std::function<void(std::shared_ptr<TaskHandle> &, std::stop_source &)> stop;
    } cases[] = {
        {"cancel", [](auto &task, auto &) { task->cancel(); }},
        {"parent", [](auto &, auto &parent) { parent.request_stop(); }},
        {"last handle", [](auto &task, auto &) { task.reset(); }},
    };
    for (const auto &c : cases) {
        ManualClock clock;
        std::vector<std::string> log;
        std::stop_source parent;
        auto task = TaskHandle::make(parent.get_token());
        const std::weak_ptr<TaskHandle> watched = task;
        task->start(sleeper(clock, log));
        c.stop(task, parent);
        clock.drain();
        EXPECT_EQ(log, (std::vector<std::string>{"started", "stopped"})) << c.name;
        if (const auto alive = watched.lock()) {
            EXPECT_TRUE(alive->hasEnded()) << c.name;
            EXPECT_TRUE(endedCancelled(*alive)) << c.name;
            EXPECT_EQ(alive->isCancelled(), std::string(c.name) == "cancel") << c.name;
        }
    }
}

TEST(TaskHandle, AWaitForItsEndStopsWithItsOwnToken) {
    ManualClock clock;
    std::vector<std::string> log;
    const auto task = TaskHandle::make();
    task->start(sleeper(clock, log));
    std::stop_source waiter;
    auto waiting = task->finished(waiter.get_token());
    waiter.request_stop();
    EXPECT_THROW(runTask(std::move(waiting)), Cancelled);
    EXPECT_FALSE(task->hasEnded()) << "the task itself runs on";
    clock.advance(1h);
    EXPECT_TRUE(task->hasEnded());
    EXPECT_NO_THROW(runTask(TaskHandle::make()->finished({}))) << "a task that never started counts as ended";
}

}  // namespace
}  // namespace tolvan::async
