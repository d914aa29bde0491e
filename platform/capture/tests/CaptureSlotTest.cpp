#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "capture/CaptureSlot.h"
#include "capture/testing/FakeScreenCapture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvan::capture
