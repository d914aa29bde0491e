#include "async/testing/RunTask.h"
#include "webrtc/WebRtcError.h"
#include "webrtc/testing/NamespacePeers.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tolvan::webrtc {
namespace {

using namespace std::chrono_literals;
using async::eventually;
using async::runTask;
using async::runUntil;

constexpr const char *kLabel = "tolvan-remote-direct-v1";

// What one data channel reports.
struct Recorder : DataChannelDelegate {
    std::vector<QByteArray> received;
    std::size_t receivedBytes = 0;
    std::vector<DataChannel::ReadyState> states;
    int lowReports = 0;
    std::function<void()> onLow;

    void dataChannelStateChanged(DataChannel &changed) override { states.push_back(changed.readyState()); }
    void dataChannelReceived(DataChannel &, const QByteArray &message) override {
        received.push_back(message);
        receivedBytes += static_cast<std::size_t>(message.size());
    }
    void dataChannelBufferedAmountLow(DataChannel &) override {
        ++lowReports;
        if (onLow) onLow();
    }
};

bool isOpen(const std::unique_ptr<DataChannel> &channel) {
    return channel && channel->readyState() == DataChannel::ReadyState::open;
}

class GstPeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        std::string why;
        peers = NamespacePeers::make(why);
        ASSERT_TRUE(peers) << why;
    }

    // Negotiates and waits until both ends of the channel are open, with recorders on them.
    SessionDescription openChannel() {
        const SessionDescription offer = runTask(peers->negotiate(kLabel));
        peers->controllerChannel->setDelegate(&atController);
        runUntil([&] { return isOpen(peers->controllerChannel) && isOpen(peers->host.remoteChannel); });
        hostChannel().setDelegate(&atHost);
        return offer;
    }
    DataChannel &controllerChannel() { return *peers->controllerChannel; }
    DataChannel &hostChannel() { return *peers->host.remoteChannel; }

    std::unique_ptr<NamespacePeers> peers;
    Recorder atController;
    Recorder atHost;
};

TEST_F(GstPeerConnectionTest, NegotiatedPeersCarryMessagesBothWaysInOrder) {
    const SessionDescription offer = openChannel();
    EXPECT_EQ(offer.type, SessionDescription::Type::offer);
    EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
    EXPECT_NE(offer.sdp.find("a=recvonly"), std::string::npos);
    EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);

    EXPECT_EQ(hostChannel().label(), kLabel);
    // Every candidate names the mid of its media line.
    for (const auto *side : {&peers->controller, &peers->host}) {
        ASSERT_FALSE(side->generated.empty());
        for (const auto &candidate : side->generated) {
            ASSERT_TRUE(candidate.mid) << candidate.sdp;
            EXPECT_NE(offer.sdp.find("a=mid:" + *candidate.mid + "\r\n"), std::string::npos) << *candidate.mid;
            EXPECT_TRUE(candidate.sdp.starts_with("candidate:")) << candidate.sdp;
            // Only the test network's addresses: nothing is gathered or sent beyond it.
            EXPECT_NE(candidate.sdp.find(" 198.51.100."), std::string::npos) << candidate.sdp;
        }
    }
    const auto sawConnected = [](const NamespacePeers::Side &side) {
        return std::ranges::any_of(side.iceStates, [](IceConnectionState s) {
            return s == IceConnectionState::connected || s == IceConnectionState::completed;
        });
    };
    runUntil([&] { return sawConnected(peers->controller) && sawConnected(peers->host); });

    std::vector<QByteArray> toHost;
    std::vector<QByteArray> toController;
    for (int i = 0; i < 50; ++i) {
        toHost.push_back(QByteArray(i * 331 + 1, static_cast<char>(i)));  // zero bytes too
        toController.push_back(QByteArray::number(i) + QByteArray(1, '\0') + QByteArray("from the host"));
    }
    for (const auto &message : toHost) ASSERT_TRUE(controllerChannel().send(message));
    for (const auto &message : toController) ASSERT_TRUE(hostChannel().send(message));
    runUntil([&] { return atHost.received.size() >= toHost.size() && atController.received.size() >= toController.size(); });
    EXPECT_EQ(atHost.received, toHost);
    EXPECT_EQ(atController.received, toController);

    // Closing one end's channel closes the other's.
    controllerChannel().close();
    runUntil([&] { return !atHost.states.empty() && atHost.states.back() == DataChannel::ReadyState::closed; });
    EXPECT_FALSE(hostChannel().send("late"));
}

// A sender that stops while the channel holds more than the threshold and goes on at each
// low-water report, as the tunnel's multiplexer does, stalls unless every drain is reported.
TEST_F(GstPeerConnectionTest, LowWaterReportsDriveAPausingSenderToTheEnd) {
    openChannel();
    constexpr std::uint64_t kThreshold = 64 * 1024;
    const QByteArray chunk(16 * 1024, 'x');
    constexpr int kChunks = 256;
    int sent = 0;
    int pauses = 0;
    controllerChannel().setBufferedAmountLowThreshold(kThreshold);
    const auto pump = [&] {
        while (sent < kChunks && controllerChannel().bufferedAmount() <= kThreshold) {
            ASSERT_TRUE(controllerChannel().send(chunk));
            ++sent;
        }
        if (sent < kChunks) ++pauses;
    };
    atController.onLow = pump;
    pump();
    runUntil([&] { return atHost.receivedBytes == static_cast<std::size_t>(kChunks * chunk.size()); });
    EXPECT_EQ(sent, kChunks);
    EXPECT_GT(pauses, 0);
    EXPECT_GT(atController.lowReports, 0);
}

TEST_F(GstPeerConnectionTest, ClosedPeerRefusesWorkAndReportsNothingMore) {
    openChannel();
    for (auto *side : {&peers->controller, &peers->host}) side->close();

    for (auto *side : {&peers->controller, &peers->host}) {
        PeerConnection &peer = *side->peer;
        EXPECT_THROW(runTask(peer.createOffer({})), WebRtcError);
        EXPECT_THROW(runTask(peer.setRemoteDescription({SessionDescription::Type::offer, "v=0\r\n"}, {})),
                     WebRtcError);
        EXPECT_FALSE(peer.addIceCandidate(side->generated.front()));
        EXPECT_FALSE(peer.addVideoTransceiver(TransceiverDirection::receiveOnly));
        EXPECT_FALSE(peer.createDataChannel(kLabel, {}));
        EXPECT_FALSE(peer.hasRemoteDescription());
        EXPECT_EQ(peer.iceConnectionState(), IceConnectionState::closed);
    }
    // Whatever webrtcbin reported while closing stays on its threads.
    QCoreApplication::processEvents();
    EXPECT_EQ(peers->controller.callsAfterClose + peers->host.callsAfterClose, 0);
}

// What the peer sends waits for this end's delegate. A peer that sends more than may wait,
// in messages or in bytes, has the channel closed, and what waited is not heard.
struct Flood {
    const char *name;
    std::size_t messages;
    qsizetype size;
};
class WaitingMessages : public GstPeerConnectionTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(WaitingMessages, BeyondTheBoundCloseTheChannel) {
    openChannel();
    hostChannel().setDelegate(nullptr);
    const QByteArray message(GetParam().size, 'w');
    for (std::size_t i = 0; i < GetParam().messages; ++i) ASSERT_TRUE(controllerChannel().send(message)) << i;
    ASSERT_TRUE(eventually([&] { return hostChannel().readyState() == DataChannel::ReadyState::closed; }, 10s))
        << "the flooded channel stayed open";
    EXPECT_FALSE(hostChannel().send("late"));
    hostChannel().setDelegate(&atHost);
    QCoreApplication::processEvents();
    EXPECT_TRUE(atHost.received.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Floods, WaitingMessages,
    ::testing::Values(Flood{"OneMessageMoreThanMayWait", DataChannel::kMaxWaitingMessages + 1, 1},
                      Flood{"MoreBytesThanMayWait", DataChannel::kMaxWaitingBytes / 65'000 + 1, 65'000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::webrtc
