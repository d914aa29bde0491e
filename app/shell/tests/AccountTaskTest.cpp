/*
 * Checks that AccountTask carries out account changes one after the other and drops a sign-in that
 * a newer change has overtaken. Slow fake steps log their start and end in virtual time, timed
 * changes drive restart, and the whole log is compared with the expected one.
 */
#include "shell/AccountTask.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

// Steps that take a second of virtual time each and log their start and end. Like the
// controller's start, they do not stop when cancelled, the case the task must survive.
class SlowSteps final : public AccountSteps {
public:
    explicit SlowSteps(async::Clock &clock) : m_clock(clock) {}

    QCoro::Task<> startHosting(std::stop_token, std::string userID) override { return step("host " + userID); }
    // Runs synchronously, so it logs one entry and has no matching end entry.
    void excludeLocalHost() override { log.push_back("exclude"); }
    QCoro::Task<> startController(std::stop_token, std::string userID) override {
        return step("controller " + userID);
    }
    QCoro::Task<> resetController(std::stop_token) override { return step("reset controller"); }
    QCoro::Task<> stopHosting(std::stop_token) override { return step("stop hosting"); }

    // A bare name marks the start of a step, and the same name after a slash marks its end.
    std::vector<std::string> log;
    int running = 0;
    int mostAtOnce = 0;

private:
    // The name is taken by value so that the coroutine keeps its own copy across the sleep; a
    // reference to the callers' temporary strings would dangle.
    QCoro::Task<> step(std::string name) {
        log.push_back(name);
        mostAtOnce = std::max(mostAtOnce, ++running);
        // The empty stop token can never be cancelled, so each step lasts its full second.
        co_await m_clock.sleepFor({}, 1s);
        --running;
        log.push_back("/" + name);
    }

    async::Clock &m_clock;
};

struct Change {
    std::chrono::milliseconds at;  // after the start, in virtual time
    // No value means signed out.
    std::optional<QString> userID;
};

TEST(AccountTaskTest, TasksRunOneAfterTheOtherAndAStaleSignInStopsAtItsNextStep) {
    // In the quick sign-out case, hosting for ada runs from 0 to 1000 ms. The changes at 500 and
    // 600 ms wait for it, then the first sign-in stops before "exclude". The sign-out still runs
    // both its steps although a newer sign-in is waiting, and that sign-in then starts from the
    // beginning. An overtaken sign-in that has not begun, like bob's at 200 ms, leaves no trace.
    const struct {
        const char *what;
        std::vector<Change> changes;
        std::vector<std::string> log;
    } cases[] = {
        {"launch signed out", {{0ms, std::nullopt}},
         {"reset controller", "/reset controller", "stop hosting", "/stop hosting"}},
        {"launch signed in", {{0ms, "ada"}},
         {"host ada", "/host ada", "exclude", "controller ada", "/controller ada"}},
        {"quick sign-out and sign-in while hosting starts",
         {{0ms, "ada"}, {500ms, std::nullopt}, {600ms, "ada"}},
         {"host ada", "/host ada", "reset controller", "/reset controller", "stop hosting", "/stop hosting", "host ada",
          "/host ada", "exclude", "controller ada", "/controller ada"}},
        {"sign-out while the controller starts waits for it",
         {{0ms, "ada"}, {1500ms, std::nullopt}},
         {"host ada", "/host ada", "exclude", "controller ada", "/controller ada", "reset controller",
          "/reset controller", "stop hosting", "/stop hosting"}},
        {"a user that came and went while waiting never runs",
         {{0ms, "ada"}, {200ms, "bob"}, {300ms, "cy"}},
         {"host ada", "/host ada", "host cy", "/host cy", "exclude", "controller cy", "/controller cy"}},
        {"sign-in during a sign-out follows it",
         {{0ms, std::nullopt}, {1200ms, "bob"}},
         {"reset controller", "/reset controller", "stop hosting", "/stop hosting", "host bob", "/host bob", "exclude",
          "controller bob", "/controller bob"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        async::ManualClock clock;
        SlowSteps steps(clock);
        AccountTask task(steps);
        std::chrono::milliseconds now{0};
        for (const auto &change : c.changes) {
            // Times count from the start while advance takes a difference, so 0, 500 and 600 ms
            // become steps of 0, 500 and 100. The changes must be listed in ascending order.
            clock.advance(change.at - now);
            now = change.at;
            task.restart(change.userID);
        }
        // Enough for every case: the longest has five steps of one second.
        clock.advance(60s);
        async::runTask(task.idle());
        EXPECT_EQ(steps.log, c.log);
        EXPECT_EQ(steps.mostAtOnce, 1);
    }
}

TEST(AccountTaskTest, StoppedTaskStartsNoMore) {
    async::ManualClock clock;
    SlowSteps steps(clock);
    AccountTask task(steps);
    // Stopping comes before the first restart, so the sign-in must log nothing, and idle must
    // still complete.
    task.stop();
    task.restart(QStringLiteral("ada"));
    clock.advance(10s);
    async::runTask(task.idle());
    EXPECT_TRUE(steps.log.empty());
}

}  // namespace
}  // namespace tolvan::shell
