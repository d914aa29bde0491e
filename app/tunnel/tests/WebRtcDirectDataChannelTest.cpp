#include "tunnel/WebRtcDirectDataChannel.h"

#include "LongestClipboardCommand.h"
#include "async/testing/RunTask.h"
#include "tunnel/DirectTunnelMultiplexer.h"
#include "webrtc/testing/NamespacePeers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvan::tunnel {
namespace {

using async::runTask;
using async::runUntil;

struct Heard {
    std::vector<std::pair<std::string, QByteArray>> messages;
    std::size_t bytes = 0;
    int opens = 0;
    DirectTunnelMultiplexer::MessageHandler handler() {
        return [this](const std::string &label, const QByteArray &data) {
            messages.emplace_back(label, data);
            bytes += static_cast<std::size_t>(data.size());
        };
    }
};

// The multiplexer of each side over a real data channel between two namespaces: messages pass
// both ways in order, and more than the channel may buffer at once still gets through.
TEST(WebRtcDirectDataChannel, CarriesTheMultiplexersMessagesBothWaysPastTheBufferLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::string why;
    auto peers = webrtc::NamespacePeers::make(why);
    ASSERT_TRUE(peers) << why;
    runTask(peers->negotiate("tolvan-remote-direct-v1"));

    Heard atController;
    Heard atHost;
    WebRtcDirectDataChannel controllerChannel(std::move(peers->controllerChannel));
    DirectTunnelMultiplexer controller(DirectTunnelMultiplexer::Role::controller, controllerChannel,
                                       [&] { ++atController.opens; }, atController.handler());
    runUntil([&] { return peers->host.remoteChannel != nullptr; });
    WebRtcDirectDataChannel hostChannel(std::move(peers->host.remoteChannel));
    DirectTunnelMultiplexer host(DirectTunnelMultiplexer::Role::host, hostChannel, [&] { ++atHost.opens; },
                                 atHost.handler());
    runUntil([&] { return atController.opens > 0 && hostChannel.readyState() == DirectDataChannel::ReadyState::open; });

    // 4 MiB, four times what the channel may hold: the rest waits for the low-water reports.
    constexpr int kCount = 128;
    const QByteArray chunk(32 * 1024, 'z');
    for (int i = 0; i < kCount; ++i) {
        controller.sendMessage("bulk", chunk + QByteArray::number(i));
        host.sendMessage("reply", QByteArray::number(i));
    }
    EXPECT_GT(controller.pendingBytes(), 0u) << "the limit was never reached";
    runUntil([&] { return atHost.messages.size() == kCount && atController.messages.size() == kCount; });
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(atHost.messages[i], std::make_pair(std::string("bulk"), chunk + QByteArray::number(i)));
        EXPECT_EQ(atController.messages[i], std::make_pair(std::string("reply"), QByteArray::number(i)));
    }
    EXPECT_EQ(controller.pendingBytes(), 0u);

    // The largest clipboard command, 16,384 bytes of control characters (six bytes each once
    // escaped as JSON), is longer than webrtcbin carries in one message: it arrives whole, and so
    // does a copy's answer as long. Nothing is sent past every bound.
    const QByteArray paste = longestClipboardCommand();
    ASSERT_GT(paste.size(), 6 * 16'384);
    EXPECT_TRUE(controller.sendMessage("clipboard.command", paste));
    EXPECT_TRUE(host.sendMessage("clipboard.result", paste));
    EXPECT_FALSE(controller.sendMessage("clipboard.command", QByteArray(256 * 1024, 'x')));
    runUntil([&] { return atHost.messages.size() == kCount + 1 && atController.messages.size() == kCount + 1; });
    EXPECT_EQ(atHost.messages.back(), std::make_pair(std::string("clipboard.command"), paste));
    EXPECT_EQ(atController.messages.back(), std::make_pair(std::string("clipboard.result"), paste));

    // A closed channel is told to both multiplexers' channels.
    controllerChannel.close();
    runUntil([&] { return hostChannel.readyState() == DirectDataChannel::ReadyState::closed; });
    EXPECT_FALSE(hostChannel.send("late"));
}

}  // namespace
}  // namespace tolvan::tunnel
