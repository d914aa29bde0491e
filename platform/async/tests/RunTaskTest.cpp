// The tests' waits: a task or a condition that never comes fails the test within the wait's limit,
// naming the place of the wait, instead of hanging it until the runner's time-out.
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <string>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

// Returns the text of the WaitGaveUp that `wait` throws, or "" when it throws none.
template <class Wait>
std::string gaveUpText(Wait wait) {
    try {
        wait();
    } catch (const WaitGaveUp &e) {
        return e.what();
    }
    return {};
}

TEST(RunTask, ATaskThatNeverFinishesGivesUpNamingTheWait) {
    ManualClock clock;  // never advanced: the sleep below never ends
    const auto line = std::to_string(__LINE__ + 1);
    const auto text = gaveUpText([&] { runTask(clock.sleepFor({}, 1s), 50ms); });
    EXPECT_NE(text.find("RunTaskTest.cpp:" + line + ": gave up after 50 ms"), std::string::npos) << text;
    EXPECT_NE(text.find("the task awaited here did not finish"), std::string::npos) << text;
    // The abandoned task stays where it was; ending it later touches nothing of the wait.
    clock.advance(1s);
}

TEST(RunTask, AConditionThatNeverHoldsGivesUpNamingTheWait) {
    const auto line = std::to_string(__LINE__ + 1);
    const auto text = gaveUpText([] { runUntil([] { return false; }, 50ms); });
    EXPECT_NE(text.find("RunTaskTest.cpp:" + line + ": gave up"), std::string::npos) << text;
    EXPECT_NE(text.find("the condition awaited here did not come true"), std::string::npos) << text;
}

TEST(RunTask, WaitsThatEndInTimeReturnTheirResult) {
    ManualClock clock;
    QTimer::singleShot(10ms, [&] { clock.advance(1s); });
    EXPECT_NO_THROW(runTask(clock.sleepFor({}, 1s), 5s));
    bool fired = false;
    QTimer::singleShot(10ms, [&] { fired = true; });
    EXPECT_NO_THROW(runUntil([&] { return fired; }, 5s));
}

}  // namespace
}  // namespace tolvan::async
