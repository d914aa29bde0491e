#include "tunnel/WebRtcDirectDataChannel.h"

#include "async/testing/RunTask.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "webrtc/testing/FakePeerConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvan::tunnel {
namespace {

using async::eventually;
using async::runUntil;
using webrtc::FakeDataChannel;
using WebRtcState = webrtc::DataChannel::ReadyState;

// One side: a fake WebRTC channel under the adapter under a multiplexer.
struct End {
    explicit End(DirectTunnelMultiplexer::Role role, WebRtcState state = WebRtcState::open) {
        auto made = std::make_unique<FakeDataChannel>("tolvan-remote-direct-v1", state);
        fake = made.get();
        channel = std::make_unique<WebRtcDirectDataChannel>(std::move(made));
        multiplexer = std::make_unique<DirectTunnelMultiplexer>(
            role, *channel, [this] { ++opens; },
            [this](const std::string &label, const QByteArray &data) { heard.emplace_back(label, data); });
    }
    FakeDataChannel *fake;
    std::unique_ptr<WebRtcDirectDataChannel> channel;
    std::unique_ptr<DirectTunnelMultiplexer> multiplexer;
    int opens = 0;
    std::vector<std::pair<std::string, QByteArray>> heard;
};

TEST(WebRtcDirectDataChannelUnit, ReadyStatesPassThrough) {
    const std::pair<WebRtcState, DirectDataChannel::ReadyState> cases[] = {
        {WebRtcState::connecting, DirectDataChannel::ReadyState::connecting},
        {WebRtcState::open, DirectDataChannel::ReadyState::open},
        {WebRtcState::closing, DirectDataChannel::ReadyState::closing},
        {WebRtcState::closed, DirectDataChannel::ReadyState::closed},
    };
    for (const auto &[given, expected] : cases) {
        WebRtcDirectDataChannel channel(std::make_unique<FakeDataChannel>("x", given));
        EXPECT_EQ(channel.readyState(), expected);
    }
}

TEST(WebRtcDirectDataChannelUnit, OpeningAndMessagesReachTheMultiplexer) {
    End controller(DirectTunnelMultiplexer::Role::controller, WebRtcState::connecting);
    End host(DirectTunnelMultiplexer::Role::host);
    controller.fake->becomeState(WebRtcState::open);
    runUntil([&] { return controller.opens == 1; });

    host.multiplexer->sendMessage("screen.received", "frame 7");
    ASSERT_EQ(host.fake->sent().size(), 1u);
    controller.fake->receiveFromPeer(host.fake->sent().front());
    runUntil([&] { return !controller.heard.empty(); });
    EXPECT_EQ(controller.heard.front(), std::make_pair(std::string("screen.received"), QByteArray("frame 7")));
}

// Frames beyond the sending limit wait; the channel's low-water report at that limit sends them.
TEST(WebRtcDirectDataChannelUnit, DrainingToTheLimitSendsWhatWaits) {
    End host(DirectTunnelMultiplexer::Role::host);
    EXPECT_EQ(host.fake->lowThreshold(), DirectTunnelMultiplexer::kMaxBufferedAmount);
    // Seventeen fill the channel past the limit; the eighteenth waits for the drain.
    const QByteArray big(60'000, 'b');
    for (int i = 0; i < 18; ++i) host.multiplexer->sendMessage("bulk", big);
    const std::size_t sentBeforeDrain = host.fake->sent().size();
    ASSERT_LT(sentBeforeDrain, 18u) << "the limit never held frames back";
    host.fake->drainTo(DirectTunnelMultiplexer::kMaxBufferedAmount);
    ASSERT_TRUE(eventually([&] { return host.fake->sent().size() == 18u; }, std::chrono::seconds(5)))
        << "the waiting frame was not sent after the drain";
    EXPECT_EQ(host.multiplexer->pendingBytes(), 0u);
}

}  // namespace
}  // namespace tolvan::tunnel
