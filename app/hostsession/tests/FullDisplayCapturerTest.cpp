#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/FakeScreenCapture.h"
#include "hostsession/FullDisplayCaptureError.h"
#include "hostsession/FullDisplayCapturer.h"
#include "room/testing/RecordingRoom.h"

#include <QEventLoop>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolvan::hostsession {
namespace {

using namespace std::chrono_literals;
using capture::DisplayInfo;

std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

DisplayInfo display(std::uint32_t id, bool main) {
    DisplayInfo d;
    d.id = id;
    d.name = QString("DP-%1").arg(id);
    d.bounds = QRect(0, 0, 1920, 1080);
    d.isMain = main;
    return d;
}

video::I420Frame picture() { return video::I420Frame(16, 16); }

class FullDisplayCapturerTest : public testing::Test {
protected:
    FullDisplayCapturerTest() { screen.setDisplays({display(7, true), display(4294967295u, false)}); }

    using StartTask = QCoro::Task<std::shared_ptr<room::LocalVideoTrack>>;

    room::RecordingCapturer &capturerOfOnlyTrack() {
        const auto tracks = room.createdTracks();
        EXPECT_EQ(tracks.size(), 1u);
        return *room::RecordingRoom::capturerOf(*tracks.at(0));
    }
    // Starts on display 7 with a first frame at once.
    std::shared_ptr<room::LocalVideoTrack> startWithFrame(const video::I420Frame &first = picture()) {
        auto task = capturer.start({}, 7);
        EXPECT_TRUE(screen.deliver(7, first));
        clock.advance(100ms);
        return async::runTask(std::move(task));
    }
    template <class Error>
    static Error failureOf(StartTask task) {
        try {
            async::runTask(std::move(task));
        } catch (const Error &e) {
            return e;
        }
        throw std::runtime_error("the start did not fail with the expected error");
    }

    async::ManualClock clock;
    capture::FakeScreenCapture screen;
    room::RecordingRoom room;
    FullDisplayCapturer capturer{screen, room, clock};
};

TEST_F(FullDisplayCapturerTest, AnUnknownDisplayIsUnavailableAndMakesNoTrack) {
    const auto e = failureOf<FullDisplayCaptureError>(capturer.start({}, 8));
    EXPECT_EQ(e.errorCase(), FullDisplayCaptureError::Case::displayUnavailable);
    EXPECT_EQ(e.userText(), "The selected display is no longer available.");
    EXPECT_TRUE(room.createdTracks().empty());
    EXPECT_EQ(screen.startedCount(), 0);
}

struct TrackNameCase {
    const char *name;
    std::uint32_t displayID;
    const char *trackName;
};
class FullDisplayCapturerTrackName : public FullDisplayCapturerTest,
                                     public testing::WithParamInterface<TrackNameCase> {};

TEST_P(FullDisplayCapturerTrackName, TrackIsAScreenShareNamedAfterTheDisplay) {
    const auto &c = GetParam();
    screen.setDisplays({display(c.displayID, true)});
    auto task = capturer.start({}, c.displayID);
    ASSERT_TRUE(screen.deliver(c.displayID, picture()));
    clock.advance(100ms);
    const auto track = async::runTask(std::move(task));
    EXPECT_EQ(track->name(), c.trackName);
    EXPECT_EQ(track->source(), room::TrackSource::ScreenShare);
    EXPECT_EQ(track->options(), (room::VideoCaptureOptions{1920, 1080, 15}));
    ASSERT_TRUE(screen.lastOptions());
    EXPECT_EQ(screen.lastOptions()->minimumInterval, std::chrono::nanoseconds(1s) / 30);
    EXPECT_TRUE(screen.lastOptions()->showsCursor);
}

INSTANTIATE_TEST_SUITE_P(Ids, FullDisplayCapturerTrackName,
                         testing::Values(TrackNameCase{"One", 1, "screen-1"}, TrackNameCase{"Small", 7, "screen-7"},
                                         TrackNameCase{"Largest", 4294967295u, "screen-4294967295"}),
                         [](const auto &i) { return std::string(i.param.name); });

struct FirstFrameCase {
    const char *name;
    std::optional<std::chrono::milliseconds> frameAt;  // after the start; none: never
    bool started;
};
class FullDisplayCapturerFirstFrame : public FullDisplayCapturerTest,
                                      public testing::WithParamInterface<FirstFrameCase> {};

TEST_P(FullDisplayCapturerFirstFrame, StartWaitsAHundredTimesATenthOfASecond) {
    const auto &c = GetParam();
    auto task = capturer.start({}, 7);
    if (c.frameAt) {
        clock.advance(*c.frameAt);
        ASSERT_TRUE(screen.deliver(7, picture()));
    }
    clock.advance(10s - clock.elapsed() - 1ms);
    EXPECT_EQ(task.isReady(), c.started);  // a failure waits out the hundredth wait
    clock.advance(1ms);
    ASSERT_TRUE(task.isReady());
    if (c.started) {
        EXPECT_EQ(async::runTask(std::move(task))->name(), "screen-7");
        EXPECT_TRUE(screen.isRunning(7));
    } else {
        const auto e = failureOf<FullDisplayCaptureError>(std::move(task));
        EXPECT_EQ(e.errorCase(), FullDisplayCaptureError::Case::firstFrameTimedOut);
        EXPECT_EQ(e.userText(), "The screen capture service did not produce a frame.");
        EXPECT_FALSE(screen.isRunning(7));
        EXPECT_EQ(screen.stoppedCount(), 1);
        EXPECT_EQ(clock.pendingTimers(), 0u);  // no keep-alive left behind
    }
}

INSTANTIATE_TEST_SUITE_P(Times, FullDisplayCapturerFirstFrame,
                         testing::Values(FirstFrameCase{"AtOnce", 0ms, true},
                                         // Just before the last look at 9.9 s.
                                         FirstFrameCase{"AtNinePointNineSeconds", 9899ms, true},
                                         FirstFrameCase{"DuringTheHundredthWait", 9950ms, false},
                                         FirstFrameCase{"Never", std::nullopt, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FullDisplayCapturerTest, FramesGoToTheTrackWithTheUptimeOfTheirArrival) {
    const auto first = picture(), second = picture();
    const auto startedAt = clock.uptime();
    startWithFrame(first);
    clock.advance(250ms);
    ASSERT_TRUE(screen.deliver(7, second));
    const auto captures = capturerOfOnlyTrack().captures();
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[0].frame.data(video::I420Frame::Plane::Y), first.data(video::I420Frame::Plane::Y));
    EXPECT_EQ(captures[0].timestampNs, ns(startedAt));
    EXPECT_EQ(captures[1].frame.data(video::I420Frame::Plane::Y), second.data(video::I420Frame::Plane::Y));
    EXPECT_EQ(captures[1].timestampNs, ns(startedAt + 350ms));
}

TEST_F(FullDisplayCapturerTest, FramesGoFromTheCaptureThreadToTheTrackInOrderWithoutTheMainLoop) {
    startWithFrame();
    std::vector<video::I420Frame> next;
    for (int i = 0; i < 4; ++i) {
        next.push_back(picture());
        clock.advance(10ms);  // drains the loop first; after it, nothing turns it until the end
        ASSERT_TRUE(screen.deliverFromCaptureThread(7, next.back()));
    }
    const auto captures = capturerOfOnlyTrack().captures();
    ASSERT_EQ(captures.size(), 5u);
    for (std::size_t i = 0; i < next.size(); ++i) {
        EXPECT_EQ(captures[i + 1].frame.data(video::I420Frame::Plane::Y), next[i].data(video::I420Frame::Plane::Y));
        EXPECT_GT(captures[i + 1].timestampNs, captures[i].timestampNs);
    }
}

TEST_F(FullDisplayCapturerTest, AFirstFrameFromTheCaptureThreadWakesTheMainLoopWithANoticeOfItsOwn) {
    auto task = capturer.start({}, 7);
    clock.drain();
    ASSERT_TRUE(screen.deliverFromCaptureThread(7, picture()));
    EXPECT_EQ(capturerOfOnlyTrack().captureCount(), 1u);
    // A loop that waits for its next event returns: the notice is one, and nothing else is
    // queued (without it this wait would never end, as with a test's manual clock).
    QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    clock.advance(100ms);  // the next look finds the frame
    ASSERT_TRUE(task.isReady());
    EXPECT_EQ(async::runTask(std::move(task))->name(), "screen-7");
}

TEST_F(FullDisplayCapturerTest, AStillScreenIsSentAgainEverySecondUntilANewFrameComes) {
    const auto still = picture(), next = picture();
    const auto t0 = clock.uptime();
    startWithFrame(still);  // the start itself took one tenth of a second
    auto &track = capturerOfOnlyTrack();
    clock.advance(900ms);  // t0 + 1 s: the first tick
    clock.advance(1s);     // t0 + 2 s
    ASSERT_EQ(track.captureCount(), 3u);
    EXPECT_EQ(track.captures()[1].timestampNs, ns(t0 + 1s));
    EXPECT_EQ(track.captures()[2].timestampNs, ns(t0 + 2s));
    EXPECT_EQ(track.captures()[2].frame.data(video::I420Frame::Plane::Y), still.data(video::I420Frame::Plane::Y));

    clock.advance(500ms);  // t0 + 2.5 s: the screen changes
    ASSERT_TRUE(screen.deliver(7, next));
    clock.advance(500ms);  // t0 + 3 s: only half a second still, no re-send
    EXPECT_EQ(track.captureCount(), 4u);
    clock.advance(1s);  // t0 + 4 s: still for 1.5 s
    ASSERT_EQ(track.captureCount(), 5u);
    EXPECT_EQ(track.captures()[4].frame.data(video::I420Frame::Plane::Y), next.data(video::I420Frame::Plane::Y));
    EXPECT_EQ(track.captures()[4].timestampNs, ns(t0 + 4s));
}

TEST_F(FullDisplayCapturerTest, StopEndsTheCaptureAndTheResends) {
    startWithFrame();
    async::runTask(capturer.stop());
    EXPECT_FALSE(screen.isRunning(7));
    EXPECT_EQ(screen.stoppedCount(), 1);
    clock.advance(5s);
    EXPECT_EQ(capturerOfOnlyTrack().captureCount(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    async::runTask(capturer.stop());  // again: nothing to do
}

TEST_F(FullDisplayCapturerTest, StopWithoutAStartReturns) {
    async::runTask(capturer.stop());
    async::runTask(capturer.stop());
    EXPECT_EQ(screen.stoppedCount(), 0);
}

TEST_F(FullDisplayCapturerTest, AfterTheCaptureStopsOnItsOwnNothingMoreIsSent) {
    const auto track = startWithFrame();
    ASSERT_TRUE(screen.endOnItsOwn(7));
    clock.advance(3s);
    EXPECT_EQ(capturerOfOnlyTrack().captureCount(), 1u);
    EXPECT_EQ(room.createdTracks().size(), 1u);  // the track is left as it is
    async::runTask(capturer.stop());  // still stops the stream object
    EXPECT_EQ(screen.stoppedCount(), 1);
}

TEST_F(FullDisplayCapturerTest, ATrackWithoutABufferCapturerCannotStart) {
    room.makeTracksWithoutCapturer(true);
    const auto e = failureOf<FullDisplayCaptureError>(capturer.start({}, 7));
    EXPECT_EQ(e.errorCase(), FullDisplayCaptureError::Case::bufferCapturerUnavailable);
    EXPECT_EQ(e.userText(), "The video capture pipeline could not start.");
    EXPECT_EQ(screen.startedCount(), 0);
}

struct ScreenFailureCase {
    const char *name;
    bool whileListing;
    capture::ScreenCaptureError::Case error;
};
class FullDisplayCapturerScreenFailure : public FullDisplayCapturerTest,
                                         public testing::WithParamInterface<ScreenFailureCase> {};

TEST_P(FullDisplayCapturerScreenFailure, IsPassedOnUnchanged) {
    const auto &c = GetParam();
    if (c.whileListing) {
        screen.failNextListing(c.error);
    } else {
        screen.failNextStart(c.error);
    }
    const auto e = failureOf<capture::ScreenCaptureError>(capturer.start({}, 7));
    EXPECT_EQ(e.errorCase(), c.error);
    EXPECT_FALSE(screen.isRunning(7));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisplayCapturerScreenFailure,
    testing::Values(ScreenFailureCase{"Listing", true, capture::ScreenCaptureError::Case::serverUnavailable},
                    ScreenFailureCase{"Starting", false, capture::ScreenCaptureError::Case::unsupported}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(FullDisplayCapturerTest, CancellingTheFirstFrameWaitStopsTheCapture) {
    std::stop_source stop;
    auto task = capturer.start(stop.get_token(), 7);
    clock.advance(450ms);
    stop.request_stop();
    clock.drain();
    ASSERT_TRUE(task.isReady());
    EXPECT_THROW(async::runTask(std::move(task)), async::Cancelled);
    EXPECT_FALSE(screen.isRunning(7));
    EXPECT_EQ(screen.stoppedCount(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tolvan::hostsession
