#include "async/Cancelled.h"
#include "async/SystemClock.h"
#include "async/TaskScope.h"
#include "async/Wait.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tolvan::async {
namespace {

using namespace std::chrono_literals;

// An object with a success and a failure signal.
class Emitter : public QObject {
    Q_OBJECT
signals:
    void done(int value);
    void failed();
};

struct WaitCase {
    const char *name;
    void (*act)(std::unique_ptr<Emitter> &, ManualClock &);
    WakeReason expected;
};

TEST(Wait, WakesOnTheFirstOfItsSources) {
    const WaitCase cases[] = {
        {"Signal", [](auto &e, auto &) { emit e->done(1); }, WakeReason::Signalled},
        {"FailureSignal", [](auto &e, auto &) { emit e->failed(); }, WakeReason::Failed},
        {"TimeOut", [](auto &, auto &clock) { clock.advance(10s); }, WakeReason::TimedOut},
        {"ObjectDestroyed", [](auto &e, auto &) { e.reset(); }, WakeReason::Destroyed},
        {"SignalBeatsLaterTimeOut",
         [](auto &e, auto &clock) {
             emit e->done(2);
             clock.advance(10s);
         },
         WakeReason::Signalled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto emitter = std::make_unique<Emitter>();
        std::optional<WakeReason> woke;
        auto wait = [&]() -> QCoro::Task<> {
            woke = co_await Wait({})
                       .signal(emitter.get(), &Emitter::done)
                       .failure(emitter.get(), &Emitter::failed)
                       .timeout(clock, 10s);
        };
        auto task = wait();
        c.act(emitter, clock);
        clock.drain();
        EXPECT_EQ(woke, c.expected);
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

TEST(Wait, ResumesOnAFreshTurnOfTheLoopNotInsideTheSignal) {
    ManualClock clock;
    Emitter emitter;
    bool resumed = false;
    auto wait = [&]() -> QCoro::Task<> {
        co_await Wait({}).signal(&emitter, &Emitter::done);
        resumed = true;
    };
    auto task = wait();
    emit emitter.done(0);
    EXPECT_FALSE(resumed);
    // Emitting again before the turn comes changes nothing: only the first wake counts.
    emit emitter.failed();
    emit emitter.done(1);
    clock.drain();
    EXPECT_TRUE(resumed);
}

TEST(Wait, AStoppedTokenThrowsCancelledAlsoWhenStoppedBefore) {
    std::stop_source source;
    source.request_stop();
    ManualClock clock;
    EXPECT_THROW(runTask(clock.sleepFor(source.get_token(), 1h)), Cancelled);
}

TEST(Wait, StopFromAnotherThreadResumesOnTheMainThread) {
    ManualClock clock;
    std::stop_source source;
    QThread *resumedOn = nullptr;
    bool cancelled = false;
    auto sleep = [&]() -> QCoro::Task<> {
        try {
            co_await clock.sleepFor(source.get_token(), 1h);
        } catch (const Cancelled &) {
            cancelled = true;
        }
        resumedOn = QThread::currentThread();
    };
    auto task = sleep();
    std::thread([&] { source.request_stop(); }).join();
    runTask(std::move(task));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(resumedOn, QThread::currentThread());
    EXPECT_EQ(clock.elapsed(), 0s);
}

TEST(Wait, ManyThreadsStopManyWaitsSafely) {
    ManualClock clock;
    TaskScope scope;
    std::vector<std::stop_source> sources(32);
    int cancelled = 0;
    for (auto &s : sources) {
        scope.spawn([&clock, &cancelled, token = s.get_token()](std::stop_token) -> QCoro::Task<> {
            try {
                co_await clock.sleepFor(token, 1h);
            } catch (const Cancelled &) {
                ++cancelled;
            }
        });
    }
    std::vector<std::thread> threads;
    for (auto &s : sources) threads.emplace_back([&s] { s.request_stop(); });
    for (auto &t : threads) t.join();
    runTask(scope.join());
    EXPECT_EQ(cancelled, 32);
}

TEST(ManualClock, SleepersWakeInDeadlineOrderAtTheirOwnTime) {
    ManualClock clock;
    TaskScope scope;
    std::vector<std::pair<int, std::chrono::nanoseconds>> woke;
    for (const auto &[id, delay] :
         std::vector<std::pair<int, std::chrono::seconds>>{{1, 5s}, {2, 2s}, {3, 3600s}, {4, 2s}, {5, 60s}}) {
        scope.spawn([&, id, delay](std::stop_token stop) -> QCoro::Task<> {
            co_await clock.sleepFor(stop, delay);
            woke.emplace_back(id, clock.elapsed());
        });
    }
    clock.advance(1999ms);
    EXPECT_TRUE(woke.empty());
    clock.advance(2h);
    const std::vector<std::pair<int, std::chrono::nanoseconds>> expected{
        {2, 2s}, {4, 2s}, {1, 5s}, {5, 60s}, {3, 3600s}};
    EXPECT_EQ(woke, expected);
}

TEST(ManualClock, ASleepStartedByAWokenTaskCountsFromItsWakeTime) {
    ManualClock clock;
    std::vector<std::chrono::nanoseconds> ticks;
    auto ladder = [&](std::stop_token stop) -> QCoro::Task<> {
        for (auto delay : {2s, 5s, 15s, 30s, 60s}) {
            co_await clock.sleepFor(stop, delay);
            ticks.push_back(clock.elapsed());
        }
    };
    TaskScope scope;
    scope.spawn(ladder);
    clock.advance(112s);
    EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{2s, 7s, 22s, 52s, 112s}));
}

TEST(SystemClock, SleepRunsOnTheRealLoop) {
    SystemClock clock;
    EXPECT_NO_THROW(runTask(clock.sleepFor({}, 1ms)));
    EXPECT_GT(clock.uptime(), 0ns);
}

}  // namespace
}  // namespace tolvan::async

#include "WaitTest.moc"
