#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/FakeScreenCapture.h"
#include "room/VideoRenderer.h"
#include "tunnel/DirectScreenCapturer.h"
#include "webrtc/testing/NamespacePeers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace tolvan::tunnel {
namespace {

using async::runTask;
using async::runUntil;

constexpr std::uint32_t kDisplay = 3;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A still screen: dark on the left half, light on the right.
video::I420Frame screenPicture() {
    video::I420Frame picture(kWidth, kHeight);
    for (const auto plane : {video::I420Frame::Plane::Y, video::I420Frame::Plane::U, video::I420Frame::Plane::V}) {
        for (int y = 0; y < picture.planeHeight(plane); ++y) {
            auto *row = picture.mutableData(plane) + y * picture.stride(plane);
            for (int x = 0; x < picture.planeWidth(plane); ++x) {
                row[x] = plane != video::I420Frame::Plane::Y ? 128 : x < kWidth / 2 ? 30 : 220;
            }
        }
    }
    return picture;
}

struct Pictures : room::VideoRenderer {
    void renderFrame(const video::I420Frame &frame) override {
        const std::lock_guard lock(mutex);
        last = frame;
        ++count;
    }
    int frames() {
        const std::lock_guard lock(mutex);
        return count;
    }
    std::mutex mutex;
    video::I420Frame last;
    int count = 0;
};

// The host's capture through the tunnel's screen track, added by the host's peer preparation,
// to the controller's decoded track between two namespaces. One picture of a still screen is
// all the capture gives: the keep-alive and the keyframe requests carry it to the controller.
TEST(DirectScreenTrack, AStillScreenReachesTheControllerDecoded) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::string why;
    auto peers = webrtc::NamespacePeers::make(why);
    ASSERT_TRUE(peers) << why;
    std::shared_ptr<webrtc::VideoTrackSender> sender;
    peers->host.prepare = [&](webrtc::PeerConnection &peer) { sender = DirectScreenCapturer::addScreenTrack(peer); };
    runTask(peers->negotiate("tolvan-remote-direct-v1"));
    ASSERT_TRUE(sender);

    capture::FakeScreenCapture screen;
    capture::DisplayInfo display;
    display.id = kDisplay;
    display.bounds = QRect(0, 0, kWidth, kHeight);
    screen.setDisplays({display});
    async::SystemClock clock;
    int stoppedOnItsOwn = 0;
    DirectScreenCapturer capturer(sender, screen, clock, [&] { ++stoppedOnItsOwn; });
    runTask(capturer.start({}, kDisplay));
    ASSERT_TRUE(screen.deliver(kDisplay, screenPicture()));

    auto pictures = std::make_shared<Pictures>();
    runUntil([&] {
        const auto track = peers->controller.peer->remoteVideoTrack();
        if (!track) return false;
        track->addRenderer(pictures);
        return pictures->frames() >= 3;
    });
    const video::I420Frame last = [&] {
        const std::lock_guard lock(pictures->mutex);
        return pictures->last;
    }();
    ASSERT_EQ(last.width(), kWidth);
    ASSERT_EQ(last.height(), kHeight);
    const auto *luma = last.data(video::I420Frame::Plane::Y) + kHeight / 2 * last.stride(video::I420Frame::Plane::Y);
    EXPECT_NEAR(luma[kWidth / 4], 30, 10);
    EXPECT_NEAR(luma[kWidth * 3 / 4], 220, 10);

    ASSERT_TRUE(screen.endOnItsOwn(kDisplay));
    EXPECT_EQ(stoppedOnItsOwn, 1);
    EXPECT_FALSE(capturer.isCapturing());
}

}  // namespace
}  // namespace tolvan::tunnel
