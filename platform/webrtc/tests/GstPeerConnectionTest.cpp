#include "TestNetwork.h"

#include "async/testing/RunTask.h"
#include "webrtc/GstPeerConnectionFactory.h"
#include "webrtc/WebRtcError.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tolvan::webrtc {
namespace {

using async::runTask;
using async::runUntil;

constexpr const char *kLabel = "tolvan-remote-direct-v1";

// One peer of the test: it hands its candidates to the other peer, holding them back until the
// other has a remote description, and records what its connection and channel report.
struct Side : PeerConnectionDelegate, DataChannelDelegate {
    std::unique_ptr<PeerConnection> peer;
    Side *other = nullptr;
    std::vector<IceCandidate> generated;
    std::vector<IceCandidate> held;
    std::vector<IceConnectionState> iceStates;
    std::unique_ptr<DataChannel> channel;
    std::vector<QByteArray> received;
    std::size_t receivedBytes = 0;
    std::vector<DataChannel::ReadyState> channelStates;
    int lowReports = 0;
    std::function<void()> onLow;
    int callsAfterClose = 0;
    bool closed = false;

    void peerConnectionIceStateChanged(PeerConnection &, IceConnectionState state) override {
        callsAfterClose += closed;
        iceStates.push_back(state);
    }
    void peerConnectionGeneratedCandidate(PeerConnection &, const IceCandidate &candidate) override {
        callsAfterClose += closed;
        generated.push_back(candidate);
        other->take(candidate);
    }
    void peerConnectionOpenedDataChannel(PeerConnection &, std::unique_ptr<DataChannel> opened) override {
        callsAfterClose += closed;
        channel = std::move(opened);
        channel->setDelegate(this);
    }
    void dataChannelStateChanged(DataChannel &changed) override { channelStates.push_back(changed.readyState()); }
    void dataChannelReceived(DataChannel &, const QByteArray &message) override {
        received.push_back(message);
        receivedBytes += static_cast<std::size_t>(message.size());
    }
    void dataChannelBufferedAmountLow(DataChannel &) override {
        ++lowReports;
        if (onLow) onLow();
    }

    void take(const IceCandidate &candidate) {
        if (!peer) return;
        if (peer->hasRemoteDescription()) {
            EXPECT_TRUE(peer->addIceCandidate(candidate)) << candidate.sdp;
        } else {
            held.push_back(candidate);
        }
    }
    void remoteDescriptionSet() {
        for (const auto &candidate : std::exchange(held, {})) EXPECT_TRUE(peer->addIceCandidate(candidate));
    }
    bool isOpen() const { return channel && channel->readyState() == DataChannel::ReadyState::open; }
};

class GstPeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(factory.isAvailable()) << "GStreamer has no webrtcbin";
        std::string why;
        network = TestNetwork::make(why);
        ASSERT_TRUE(network) << why;
        controller.other = &host;
        host.other = &controller;
        controller.peer = makeIn(network->peerNamespace(0), controller);
        host.peer = makeIn(network->peerNamespace(1), host);
        ASSERT_TRUE(controller.peer && host.peer);
    }

    void TearDown() override {
        for (Side *side : {&controller, &host}) {
            side->channel.reset();
            side->peer.reset();
        }
        network.reset();
    }

    std::unique_ptr<PeerConnection> makeIn(const std::string &ns, Side &side) {
        const InNamespace inside(ns);
        EXPECT_TRUE(inside.entered()) << ns;
        PeerConnectionConfiguration configuration;
        configuration.iceServerUrls = {TestNetwork::kStunUrl};
        return factory.makePeerConnection(configuration, side);
    }

    // The controller offers a receive-only video line and the channel; the host answers.
    QCoro::Task<SessionDescription> negotiate() {
        const std::stop_token none;
        EXPECT_TRUE(controller.peer->addVideoTransceiver(TransceiverDirection::receiveOnly));
        controller.channel = controller.peer->createDataChannel(kLabel, {.ordered = true});
        EXPECT_TRUE(controller.channel);
        if (controller.channel) controller.channel->setDelegate(&controller);
        const SessionDescription offer = co_await controller.peer->createOffer(none);
        co_await controller.peer->setLocalDescription(offer, none);
        co_await host.peer->setRemoteDescription(offer, none);
        host.remoteDescriptionSet();
        const SessionDescription answer = co_await host.peer->createAnswer(none);
        co_await host.peer->setLocalDescription(answer, none);
        co_await controller.peer->setRemoteDescription(answer, none);
        controller.remoteDescriptionSet();
        co_return offer;
    }

    void openChannel() {
        runTask(negotiate());
        runUntil([&] { return controller.isOpen() && host.isOpen(); });
    }

    GstPeerConnectionFactory factory;
    std::unique_ptr<TestNetwork> network;
    Side controller;
    Side host;
};

TEST_F(GstPeerConnectionTest, NegotiatedPeersCarryMessagesBothWaysInOrder) {
    const SessionDescription offer = runTask(negotiate());
    EXPECT_EQ(offer.type, SessionDescription::Type::offer);
    EXPECT_NE(offer.sdp.find("m=video"), std::string::npos);
    EXPECT_NE(offer.sdp.find("a=recvonly"), std::string::npos);
    EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);
    runUntil([&] { return controller.isOpen() && host.isOpen(); });

    EXPECT_EQ(host.channel->label(), kLabel);
    // Every candidate names the mid of its media line.
    for (const Side *side : {&controller, &host}) {
        ASSERT_FALSE(side->generated.empty());
        for (const auto &candidate : side->generated) {
            ASSERT_TRUE(candidate.mid) << candidate.sdp;
            EXPECT_NE(offer.sdp.find("a=mid:" + *candidate.mid + "\r\n"), std::string::npos) << *candidate.mid;
            EXPECT_TRUE(candidate.sdp.starts_with("candidate:")) << candidate.sdp;
        }
    }
    const auto sawConnected = [](const Side &side) {
        return std::ranges::any_of(side.iceStates, [](IceConnectionState s) {
            return s == IceConnectionState::connected || s == IceConnectionState::completed;
        });
    };
    runUntil([&] { return sawConnected(controller) && sawConnected(host); });

    std::vector<QByteArray> toHost;
    std::vector<QByteArray> toController;
    for (int i = 0; i < 50; ++i) {
        toHost.push_back(QByteArray(i * 331 + 1, static_cast<char>(i)));  // zero bytes too
        toController.push_back(QByteArray::number(i) + QByteArray(1, '\0') + QByteArray("from the host"));
    }
    for (const auto &message : toHost) ASSERT_TRUE(controller.channel->send(message));
    for (const auto &message : toController) ASSERT_TRUE(host.channel->send(message));
    runUntil([&] { return host.received.size() >= toHost.size() && controller.received.size() >= toController.size(); });
    EXPECT_EQ(host.received, toHost);
    EXPECT_EQ(controller.received, toController);

    // Closing one end's channel closes the other's.
    controller.channel->close();
    runUntil([&] { return host.channel->readyState() == DataChannel::ReadyState::closed; });
    EXPECT_FALSE(host.channel->send("late"));
    EXPECT_EQ(host.channelStates.back(), DataChannel::ReadyState::closed);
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
    controller.channel->setBufferedAmountLowThreshold(kThreshold);
    const auto pump = [&] {
        while (sent < kChunks && controller.channel->bufferedAmount() <= kThreshold) {
            ASSERT_TRUE(controller.channel->send(chunk));
            ++sent;
        }
        if (sent < kChunks) ++pauses;
    };
    controller.onLow = pump;
    pump();
    runUntil([&] { return host.receivedBytes == static_cast<std::size_t>(kChunks * chunk.size()); });
    EXPECT_EQ(sent, kChunks);
    EXPECT_GT(pauses, 0);
    EXPECT_GT(controller.lowReports, 0);
}

TEST_F(GstPeerConnectionTest, ClosedPeerRefusesWorkAndReportsNothingMore) {
    openChannel();
    for (Side *side : {&controller, &host}) {
        side->closed = true;
        side->peer->close();
    }

    for (Side *side : {&controller, &host}) {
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
    EXPECT_EQ(controller.callsAfterClose + host.callsAfterClose, 0);
}

}  // namespace
}  // namespace tolvan::webrtc
