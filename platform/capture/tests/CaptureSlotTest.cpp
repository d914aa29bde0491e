#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "capture/CaptureSlot.h"
#include "capture/testing/FakeScreenCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolvan::capture {
namespace {

using namespace std::chrono_literals;

// A screen whose captures take a second of the clock to come up, so that a test can stop the
// slot while one is starting.
class SlowScreen final : public ScreenCapture {
public:
    explicit SlowScreen(async::Clock &clock) : m_clock(clock) {
        DisplayInfo d;
        d.id = 7;
        fake.setDisplays({d});
    }
    std::vector<DisplayInfo> displays() override { return fake.displays(); }
    QCoro::Task<std::unique_ptr<CaptureStream>> start(std::uint32_t displayId, CaptureOptions options,
                                                      CaptureHandlers handlers, std::stop_token stop) override {
        co_await m_clock.sleepFor(stop, 1s);
        co_return co_await fake.start(displayId, options, std::move(handlers), stop);
    }

    FakeScreenCapture fake;

private:
    async::Clock &m_clock;
};

class CaptureSlotTest : public testing::Test {
protected:
    async::ManualClock clock;
    SlowScreen screen{clock};
    CaptureSlot slot;
};

TEST_F(CaptureSlotTest, AStopWhileTheCaptureStartsStopsItOnceItRunsAndTheStartEndsCancelled) {
    auto start = slot.start(screen, 7, {}, {}, {});
    async::runTask(slot.stop());  // nothing runs yet
    clock.advance(1s);
    EXPECT_THROW(async::runTask(std::move(start)), async::Cancelled);
    EXPECT_EQ(screen.fake.startedCount(), 1);
    EXPECT_EQ(screen.fake.stoppedCount(), 1);
    EXPECT_FALSE(screen.fake.isRunning(7));
    EXPECT_FALSE(slot.isRunning());
}

TEST_F(CaptureSlotTest, ACaptureThatStartedRunsUntilStoppedOnce) {
    auto start = slot.start(screen, 7, {}, {}, {});
    clock.advance(1s);
    async::runTask(std::move(start));
    EXPECT_TRUE(slot.isRunning());
    EXPECT_TRUE(screen.fake.isRunning(7));
    async::runTask(slot.stop());
    async::runTask(slot.stop());  // again: nothing to do
    EXPECT_FALSE(slot.isRunning());
    EXPECT_EQ(screen.fake.stoppedCount(), 1);
}

// The keep-alive ticks every interval while a capture runs, and for no capture that is not
// running: before the start is through, after a stop, after the capture ended on its own, and
// after a start that was stopped on its way.
TEST_F(CaptureSlotTest, TheKeepAliveTicksOnlyWhileACaptureRuns) {
    struct Case {
        const char *name;
        std::function<void(CaptureSlot &, FakeScreenCapture &)> end;
    } cases[] = {
        {"stopped", [](CaptureSlot &s, FakeScreenCapture &) { async::runTask(s.stop()); }},
        {"ended on its own", [](CaptureSlot &, FakeScreenCapture &f) { f.endOnItsOwn(7); }},
        {"forgotten", [](CaptureSlot &s, FakeScreenCapture &) { s.forget(); }},
    };
    for (const auto &c : cases) {
        int ticks = 0;
        bool toldEnd = false;
        CaptureSlot kept(clock, 1s, [&] { ++ticks; });
        CaptureHandlers handlers;
        handlers.stoppedOnItsOwn = [&] { toldEnd = true; };
        auto start = kept.start(screen, 7, {}, std::move(handlers), {});
        clock.advance(1s);  // the start is through; the keep-alive begins now
        async::runTask(std::move(start));
        EXPECT_EQ(ticks, 0) << c.name;
        clock.advance(3s);
        EXPECT_EQ(ticks, 3) << c.name;
        c.end(kept, screen.fake);
        clock.drain();
        clock.advance(3s);
        EXPECT_EQ(ticks, 3) << c.name;
        EXPECT_EQ(toldEnd, std::string(c.name) == "ended on its own") << c.name << ": the owner still hears the end";
        async::runTask(kept.stop());
    }

    int ticks = 0;
    CaptureSlot kept(clock, 1s, [&] { ++ticks; });
    auto start = kept.start(screen, 7, {}, {}, {});
    async::runTask(kept.stop());
    clock.advance(1s);
    EXPECT_THROW(async::runTask(std::move(start)), async::Cancelled);
    clock.advance(3s);
    EXPECT_EQ(ticks, 0) << "a start stopped on its way keeps nothing alive";
}

}  // namespace
}  // namespace tolvan::capture
