// The room track's encoder on its own thread: pictures in, room video messages out to the bound
// sink, and the still screen's refresh in the idle frame times.
#include "media/RoomVideoFrame.h"
#include "room/VideoTrackEncoder.h"
#include "video/H264Decoder.h"
#include "video/testing/PictureQuality.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvan::room {
namespace {

using Plane = video::I420Frame::Plane;

// Dark marks like glyphs on a light page, shifted by `shift`.
video::I420Frame page(int shift, std::int64_t timestampNs) {
    video::I420Frame frame(320, 192, timestampNs);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        for (int y = 0; y < frame.planeHeight(plane); ++y) {
            std::uint8_t *row = frame.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * frame.stride(plane);
            for (int x = 0; x < frame.planeWidth(plane); ++x) {
                const bool mark = plane == Plane::Y && (y % 12) < 8 && ((x + shift) * 7 + y * 3) % 11 < 4;
                row[x] = static_cast<std::uint8_t>(plane != Plane::Y ? 128 : mark ? 40 : 225);
            }
        }
    }
    return frame;
}

// Decodes every message as it comes, on the encoding thread, and lets the test wait for a
// picture that satisfies a condition.
class DecodingSink {
public:
    VideoTrackEncoder::Sink sink() {
        return [this](QByteArray message) {
            const auto header = protocol::RoomVideoFrame::read(std::string_view(message.constData(), message.size()));
            const auto *data = reinterpret_cast<const std::uint8_t *>(message.constData()) + header.payloadOffset;
            auto shown = m_decoder.decode(data, static_cast<std::size_t>(message.size()) - header.payloadOffset,
                                          header.timestampNs);
            const std::lock_guard lock(m_mutex);
            m_shown.push_back({header.timestampNs, std::move(shown)});
            m_arrived.notify_all();
        };
    }
    struct Shown {
        std::int64_t timestampNs;
        video::I420Frame picture;
    };
    // Waits for the first picture from `from` on that satisfies `condition`; returns its index.
    template <class Condition>
    std::size_t waitFor(std::size_t from, Condition condition) {
        std::unique_lock lock(m_mutex);
        for (std::size_t i = from;; ++i) {
            m_arrived.wait(lock, [&] { return m_shown.size() > i; });
            if (!m_shown[i].picture.isNull() && condition(m_shown[i])) return i;
        }
    }
    std::vector<Shown> shown() {
        const std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    video::H264Decoder m_decoder;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Shown> m_shown;
};

TEST(VideoTrackEncoderTest, AStillPictureIsRefreshedNearToItsSourceAndANewOneTakesOverAtOnce) {
    DecodingSink received;
    VideoTrackEncoder encoder(nullptr, {.codec = video::VideoCodec::h264, .targetBitrateKbps = 300});
    encoder.bind("TR_screen", received.sink());

    // A few moving pictures, then the page stands still: the refresh frames that follow in the
    // idle frame times reach 45 dB.
    video::I420Frame first;
    for (int shift = 0; shift < 5; ++shift) {
        first = page(shift, 1'000'000'000LL + shift);
        encoder.capture(first, first.timestampNs());
    }
    const auto sharp = received.waitFor(0, [&](const auto &s) {
        return s.timestampNs == first.timestampNs() && video::lumaPsnr(first, s.picture) >= 45.0;
    });
    // The moving page was not that sharp: the refresh did it.
    const auto firstShown = received.waitFor(0, [&](const auto &s) { return s.timestampNs == first.timestampNs(); });
    EXPECT_LT(firstShown, sharp);

    // A new page: from its first frame on, every frame shows it, never the old page's refresh.
    const auto second = page(50, 2'000'000'000LL);
    encoder.capture(second, second.timestampNs());
    const auto secondShown = received.waitFor(sharp + 1, [&](const auto &s) {
        return s.timestampNs == second.timestampNs();
    });
    received.waitFor(secondShown, [&](const auto &s) { return video::lumaPsnr(second, s.picture) >= 45.0; });
    encoder.unbind();
    const auto all = received.shown();
    for (std::size_t i = secondShown; i < all.size(); ++i) {
        EXPECT_EQ(all[i].timestampNs, second.timestampNs()) << "frame " << i;
    }
}

}  // namespace
}  // namespace tolvan::room
