#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/FakeScreenCapture.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/DirectScreenCapturer.h"
#include "video/H264Decoder.h"
#include "webrtc/testing/FakePeerConnection.h"

#include <gtest/gtest.h>

namespace tolvan::tunnel {
namespace {

using namespace std::chrono_literals;
using async::runTask;

constexpr std::uint32_t kDisplay = 7;

capture::DisplayInfo display(std::uint32_t id) {
    capture::DisplayInfo d;
    d.id = id;
    d.name = QString("DP-%1").arg(id);
    d.bounds = QRect(0, 0, 64, 48);
    d.isMain = true;
    return d;
}

video::I420Frame picture(std::uint8_t luma) {
    video::I420Frame frame(64, 48);
    for (const auto plane : {video::I420Frame::Plane::Y, video::I420Frame::Plane::U, video::I420Frame::Plane::V}) {
        for (int y = 0; y < frame.planeHeight(plane); ++y) {
            std::fill_n(frame.mutableData(plane) + y * frame.stride(plane), frame.planeWidth(plane),
                        plane == video::I420Frame::Plane::Y ? luma : 128);
        }
    }
    return frame;
}

class DirectScreenCapturerTest : public testing::Test {
protected:
    DirectScreenCapturerTest() {
        screen.setDisplays({display(kDisplay)});
        // The host tunnel's peer preparation makes the track.
        sender = DirectScreenCapturer::addScreenTrack(peer);
        track = peer.videoTracks.empty() ? nullptr : peer.videoTracks.front();
    }

    DirectScreenCapturer &capturer() {
        if (!m_capturer) {
            m_capturer = std::make_unique<DirectScreenCapturer>(sender, screen, clock, [this] { ++stoppedOnItsOwn; });
        }
        return *m_capturer;
    }
    std::size_t frames() const { return track->sentFrames().size(); }

    webrtc::PeerConnectionDelegate delegate;
    webrtc::FakePeerConnection peer{{}, delegate};
    std::shared_ptr<webrtc::VideoTrackSender> sender;
    std::shared_ptr<webrtc::FakeVideoTrackSender> track;
    capture::FakeScreenCapture screen;
    async::ManualClock clock;
    int stoppedOnItsOwn = 0;

private:
    std::unique_ptr<DirectScreenCapturer> m_capturer;
};

TEST_F(DirectScreenCapturerTest, PicturesReachTheTrackAsH264AndAKeyframeRequestIsAnsweredAtOnce) {
    ASSERT_TRUE(track);
    EXPECT_EQ(track->name(), "tolvan-remote-direct-screen");
    runTask(capturer().start({}, kDisplay));
    EXPECT_TRUE(capturer().isCapturing());
    EXPECT_EQ(screen.lastOptions()->minimumInterval, std::chrono::nanoseconds(1s) / 30);
    EXPECT_TRUE(screen.lastOptions()->showsCursor);

    ASSERT_TRUE(screen.deliver(kDisplay, picture(200)));
    ASSERT_TRUE(track->waitForFrames(1));
    // The receiver asks (PLI): the last picture goes again as a keyframe, without a new capture.
    track->receiverRequestsKeyframe();
    ASSERT_TRUE(track->waitForFrames(2));

    const auto sent = track->sentFrames();
    video::H264Decoder decoder;
    for (const auto &frame : sent) {
        EXPECT_TRUE(frame.keyframe);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
        const auto decoded = decoder.decode(frame.data.data(), frame.data.size(), frame.timestampNs);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_NEAR(decoded.data(video::I420Frame::Plane::Y)[10 * decoded.stride(video::I420Frame::Plane::Y) + 10], 200,
                    8);
    }
    EXPECT_EQ(screen.startedCount(), 1);
}

TEST_F(DirectScreenCapturerTest, AStillScreenIsSentAgainEverySecondUntilTheCaptureStops) {
    runTask(capturer().start({}, kDisplay));
    clock.advance(3s);
    EXPECT_EQ(frames(), 0u) << "nothing to send before the first picture";
    ASSERT_TRUE(screen.deliver(kDisplay, picture(40)));
    ASSERT_TRUE(track->waitForFrames(1));
    clock.advance(1s);
    ASSERT_TRUE(track->waitForFrames(2));
    clock.advance(1s);
    ASSERT_TRUE(track->waitForFrames(3));
    EXPECT_FALSE(track->sentFrames()[2].keyframe) << "a re-send is an ordinary frame";

    runTask(capturer().stop());
    EXPECT_FALSE(capturer().isCapturing());
    EXPECT_EQ(screen.stoppedCount(), 1);
    clock.advance(5s);
    track->receiverRequestsKeyframe();
    EXPECT_FALSE(screen.deliver(kDisplay, picture(40)));
    EXPECT_EQ(frames(), 3u) << "once stop() returned, nothing more is sent";
    runTask(capturer().stop());  // a second stop does nothing
    EXPECT_EQ(screen.stoppedCount(), 1);
    EXPECT_EQ(stoppedOnItsOwn, 0);
}

// The repeat counts from the last picture that went out, whenever within a second it came, so
// that the controller sees no gap of more than 1.25 s.
TEST_F(DirectScreenCapturerTest, AStillScreenIsSentAgainASecondAfterItsLastPicture) {
    runTask(capturer().start({}, kDisplay));
    clock.advance(3300ms);
    ASSERT_TRUE(screen.deliver(kDisplay, picture(40)));
    ASSERT_TRUE(track->waitForFrames(1));
    clock.advance(900ms);
    EXPECT_EQ(frames(), 1u);
    clock.advance(300ms);
    ASSERT_TRUE(track->waitForFrames(2)) << "no repeat 1.2 s after the picture";
    clock.advance(1s);
    ASSERT_TRUE(track->waitForFrames(3));
    runTask(capturer().stop());
}

TEST_F(DirectScreenCapturerTest, ACaptureThatStopsOnItsOwnSaysSoAndSendsNothingMore) {
    runTask(capturer().start({}, kDisplay));
    ASSERT_TRUE(screen.deliver(kDisplay, picture(90)));
    ASSERT_TRUE(track->waitForFrames(1));
    ASSERT_TRUE(screen.endOnItsOwn(kDisplay));
    EXPECT_EQ(stoppedOnItsOwn, 1);
    EXPECT_FALSE(capturer().isCapturing());
    clock.advance(5s);
    track->receiverRequestsKeyframe();
    EXPECT_EQ(frames(), 1u);
    runTask(capturer().stop());
    EXPECT_EQ(stoppedOnItsOwn, 1);
}

TEST_F(DirectScreenCapturerTest, AFailedStartLeavesNothingRunning) {
    EXPECT_THROW(
        {
            try {
                runTask(capturer().start({}, kDisplay + 1));
            } catch (const DirectPeerTunnelError &e) {
                EXPECT_EQ(e.errorCase(), DirectPeerTunnelError::Case::displayUnavailable);
                throw;
            }
        },
        DirectPeerTunnelError);
    EXPECT_EQ(screen.startedCount(), 0);

    screen.failNextStart(capture::ScreenCaptureError::Case::displayUnavailable);
    EXPECT_THROW(runTask(capturer().start({}, kDisplay)), capture::ScreenCaptureError);
    EXPECT_FALSE(capturer().isCapturing());
    track->receiverRequestsKeyframe();
    clock.advance(2s);
    EXPECT_EQ(frames(), 0u);
}

TEST_F(DirectScreenCapturerTest, APeerWithoutAVideoTrackGivesNone) {
    webrtc::FakePeerConnection refusing{{}, delegate};
    refusing.refuseVideoTrack = true;
    EXPECT_EQ(DirectScreenCapturer::addScreenTrack(refusing), nullptr);
}

}  // namespace
}  // namespace tolvan::tunnel
