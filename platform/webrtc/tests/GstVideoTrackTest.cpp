#include "async/testing/RunTask.h"
#include "room/VideoRenderer.h"
#include "video/H264Encoder.h"
#include "webrtc/testing/NamespacePeers.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tolvan::webrtc {
namespace {

using async::runTask;
using async::runUntil;

constexpr const char *kTrackName = "tolvan-remote-direct-screen";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Four upright bands of luma, left to right; chroma neutral.
constexpr int kBands[] = {32, 96, 160, 224};

video::I420Frame bandedPicture(std::int64_t timestampNs) {
    video::I420Frame picture(kWidth, kHeight, timestampNs);
    for (int y = 0; y < kHeight; ++y) {
        auto *row = picture.mutableData(video::I420Frame::Plane::Y) + y * picture.stride(video::I420Frame::Plane::Y);
        for (int x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>(kBands[x * 4 / kWidth]);
    }
    for (const auto plane : {video::I420Frame::Plane::U, video::I420Frame::Plane::V}) {
        for (int y = 0; y < picture.chromaHeight(); ++y) {
            std::fill_n(picture.mutableData(plane) + y * picture.stride(plane), picture.chromaWidth(), 128);
        }
    }
    return picture;
}

// Whether the picture shows the bands at the top, the middle and the bottom.
bool showsBands(const video::I420Frame &picture) {
    if (picture.width() != kWidth || picture.height() != kHeight) return false;
    for (int band = 0; band < 4; ++band) {
        const int x = band * kWidth / 4 + kWidth / 8;
        for (const int y : {10, kHeight / 2, kHeight - 10}) {
            const int luma =
                picture.data(video::I420Frame::Plane::Y)[y * picture.stride(video::I420Frame::Plane::Y) + x];
            if (std::abs(luma - kBands[band]) > 12) return false;
        }
    }
    return true;
}

// Keeps the count and the last of the pictures the controller decodes, and counts those that do
// not show the whole picture (a keyframe cut into one picture per slice, say).
struct PictureRecorder : room::VideoRenderer {
    void renderFrame(const video::I420Frame &frame) override {
        const bool whole = showsBands(frame);
        const std::lock_guard lock(mutex);
        last = frame;
        ++count;
        partial += whole ? 0 : 1;
    }
    int partialPictures() const {
        const std::lock_guard lock(mutex);
        return partial;
    }
    int frames() const {
        const std::lock_guard lock(mutex);
        return count;
    }
    video::I420Frame lastPicture() const {
        const std::lock_guard lock(mutex);
        return last;
    }
    mutable std::mutex mutex;
    video::I420Frame last;
    int count = 0;
    int partial = 0;
};

class GstVideoTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        std::string why;
        peers = NamespacePeers::make(why);
        ASSERT_TRUE(peers) << why;
        peers->host.prepare = [this](PeerConnection &peer) {
            sender = peer.addVideoTrack(kTrackName);
            if (!sender) return;
            // As the host does: the receiver's request reaches the encoder.
            sender->setKeyframeRequestHandler([this] {
                ++keyframeRequests;
                encoder.requestKeyframe();
            });
        };
    }

    // A non-IDR slice naming parameter set 511, which no stream can have.
    inline static const std::vector<std::uint8_t> kUndecodable{0, 0, 0, 1, 0x41, 0xc0, 0x10, 0x80};

    // Encodes and sends one picture a tick until `done`; `corrupt` picks frames that are sent as
    // an access unit that does not decode.
    template <class Done>
    void streamUntil(Done done, std::function<bool(int)> corrupt = {}) {
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            auto encoded = encoder.encode(bandedPicture(++sentFrames * 33'000'000));
            if (!encoded) return;
            if (encoded->keyframe) ++keyframesMade;
            // The first keyframe is held back, as if it were lost before the path was up.
            if (encoded->keyframe && keyframesMade == 1) return;
            if (corrupt && corrupt(sentFrames)) encoded->data = kUndecodable;
            ASSERT_TRUE(sender->send(*encoded));
        });
        ticks.start(10);
        runUntil(done);
    }

    std::unique_ptr<NamespacePeers> peers;
    std::shared_ptr<VideoTrackSender> sender;
    // Four slices a picture, as a large screen has.
    video::H264Encoder encoder{{.targetBitrateKbps = 1000, .nominalFps = 30, .threads = 4}};
    std::atomic<int> keyframeRequests = 0;
    int keyframesMade = 0;
    int sentFrames = 0;
};

TEST_F(GstVideoTrackTest, TheHostsPicturesAreDecodedAtTheControllerAndRequestsBringKeyframes) {
    ASSERT_TRUE(runTask(peers->negotiate("tolvan-remote-direct-v1")).sdp.find("nack pli") != std::string::npos);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->name(), kTrackName);
    ASSERT_TRUE(peers->host.peer->remoteVideoTrack() == nullptr);
    // The host's answer says that it sends video: the controller's track is there before any
    // picture, so that a renderer attached at once misses none.
    runUntil([&] { return !peers->controller.receivedTracks.empty(); });
    EXPECT_EQ(peers->controller.peer->remoteVideoTrack(), peers->controller.receivedTracks.front());
    EXPECT_EQ(sentFrames, 0);

    // The controller never saw the first keyframe: it asks, the encoder makes one, pictures follow.
    auto recorder = std::make_shared<PictureRecorder>();
    streamUntil([&] {
        if (peers->controller.receivedTracks.empty()) return false;
        peers->controller.receivedTracks.front()->addRenderer(recorder);
        return recorder->frames() >= 30;
    });
    EXPECT_GE(keyframeRequests.load(), 1);
    EXPECT_GE(keyframesMade, 2);
    EXPECT_EQ(peers->controller.peer->remoteVideoTrack(), peers->controller.receivedTracks.front());
    EXPECT_EQ(peers->controller.receivedTracks.size(), 1u);
    EXPECT_EQ(peers->controller.receivedTracks.front()->sid(), kTrackName);
    // Not more pictures than were sent after the withheld keyframe.
    EXPECT_LT(recorder->frames(), sentFrames);

    EXPECT_TRUE(showsBands(recorder->lastPicture()));
    EXPECT_EQ(recorder->partialPictures(), 0) << "every picture whole, the keyframe's too";

    // An access unit that does not decode: the controller's decoder loses the stream, asks again, and
    // pictures come once more after the new keyframe.
    const int requestsBefore = keyframeRequests.load();
    const int keyframesBefore = keyframesMade;
    const int corruptAt = sentFrames + 1;
    int framesAtRecovery = 0;
    streamUntil(
        [&] {
            if (keyframesMade == keyframesBefore) return false;
            if (framesAtRecovery == 0) framesAtRecovery = recorder->frames();
            return recorder->frames() >= framesAtRecovery + 10;
        },
        [corruptAt](int frame) { return frame == corruptAt; });
    EXPECT_GT(keyframeRequests.load(), requestsBefore);
}

TEST_F(GstVideoTrackTest, AClosedPeerTakesNoFramesAndTellsNothing) {
    runTask(peers->negotiate("tolvan-remote-direct-v1"));
    ASSERT_TRUE(sender);
    auto recorder = std::make_shared<PictureRecorder>();
    streamUntil([&] {
        if (peers->controller.receivedTracks.empty()) return false;
        peers->controller.receivedTracks.front()->addRenderer(recorder);
        return recorder->frames() >= 1;
    });
    for (auto *side : {&peers->controller, &peers->host}) side->close();
    EXPECT_FALSE(sender->send(*encoder.encode(bandedPicture(999'000'000), true)));
    EXPECT_FALSE(peers->host.peer->addVideoTrack(kTrackName));
    EXPECT_FALSE(peers->controller.peer->remoteVideoTrack());
    QCoreApplication::processEvents();
    EXPECT_EQ(peers->controller.callsAfterClose + peers->host.callsAfterClose, 0);
}

}  // namespace
}  // namespace tolvan::webrtc
