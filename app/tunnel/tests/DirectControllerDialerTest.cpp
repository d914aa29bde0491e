// The controller's dialer: its offer, the host's answer, the open and its ends, the documents it leaves.
#include "DirectPeerFixture.h"
#include "log/testing/CapturingLogSink.h"

#include <functional>

namespace tolvan::tunnel {
namespace {

TEST_F(TunnelFixture, ControllerOffersTricklesAndOpensThroughTheDocument) {
    auto tunnel = DirectControllerDialer::make(environment(), kUser, kHost, kController);
    bool prepared = false;
    tunnel->setPreparePeer([&](webrtc::PeerConnection &connection) {
        prepared = true;
        // Before the offer: nothing negotiated yet.
        EXPECT_FALSE(static_cast<FakePeerConnection &>(connection).localDescription);
    });
    auto connecting = start(tunnel->connect({}));
    async::runUntil([&] { return tunnel->signalDocumentID() && !documentAt(*tunnel->signalDocumentID()).is_null(); });
    const std::string id = *tunnel->signalDocumentID();
    auto *connection = lastConnection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(prepared);

    // The peer configuration, the receive-only video line and the ordered channel.
    EXPECT_EQ(connection->configuration.iceServerUrls, std::vector<std::string>{kStun});
    EXPECT_EQ(connection->configuration.iceTransportPolicy, webrtc::IceTransportPolicy::all);
    EXPECT_EQ(connection->configuration.tcpCandidatePolicy, webrtc::TcpCandidatePolicy::enabled);
    EXPECT_EQ(connection->configuration.continualGatheringPolicy, webrtc::ContinualGatheringPolicy::gatherContinually);
    EXPECT_EQ(connection->videoTransceivers, std::vector{webrtc::TransceiverDirection::receiveOnly});
    ASSERT_EQ(connection->createdChannels.size(), 1u);
    EXPECT_EQ(connection->createdChannels[0]->label(), "tolvan-remote-direct-v1");
    EXPECT_TRUE(connection->channelConfigurations[0].ordered);

    // The offer document.
    const auto document = documentAt(id);
    EXPECT_EQ(document["hostDeviceId"], kHost.toLowerString());
    EXPECT_EQ(document["controllerDeviceId"], kController.toLowerString());
    EXPECT_EQ(document["offer"], connection->offerToMake.sdp);
    EXPECT_EQ(document["state"], "offered");
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_DOUBLE_EQ(document["expiresAt"].get<double>() - document["createdAt"].get<double>(), 180'000.0);
    EXPECT_EQ(connection->localDescription->sdp, connection->offerToMake.sdp);

    // A local candidate is written under a key of its own; the host's wait for the answer.
    connection->generateCandidate({"candidate:1 1 udp 1 10.1.0.2 5000 typ host", "0", 0});
    connection->generateCandidate({"candidate:2 1 udp 1 10.1.0.2 5001 typ host", std::nullopt, 0});
    async::runUntil([&] { return documentAt(id)["controllerCandidates"].size() == 2; });
    const auto written = documentAt(id)["controllerCandidates"];
    for (const auto &[key, entry] : written.items()) {
        EXPECT_TRUE(DirectSignalStore::isLowerCaseUuid(key));
        EXPECT_TRUE(entry["mid"] == "0" || entry["mid"] == "") << entry.dump();
        EXPECT_EQ(entry["line"], 0);
    }
    const Value hostCandidate{{"sdp", "candidate:9 1 udp 1 203.0.113.2 6000 typ host"}, {"mid", "0"}, {"line", 0}};
    database.put(path(id) + "/hostCandidates/" + protocol::Uuid::random().toLowerString(), hostCandidate);
    settle();
    EXPECT_TRUE(connection->addedCandidates.empty()) << "added before the answer";

    // The answer, applied once however many of the document's values hold it while it is being
    // applied; then the same candidate again under another key counts once.
    database.put(path(id) + "/answer", "v=0 host answer");
    database.put(path(id) + "/state", "answered");
    async::runUntil([&] { return connection->remoteDescription.has_value(); });
    database.put(path(id) + "/hostCandidates/" + protocol::Uuid::random().toLowerString(), hostCandidate);
    settle();
    EXPECT_EQ(connection->remoteDescription->sdp, "v=0 host answer");
    EXPECT_EQ(connection->remoteDescriptionCalls, 1);
    ASSERT_EQ(connection->addedCandidates.size(), 1u);
    EXPECT_EQ(connection->addedCandidates[0].mid, std::optional<std::string>("0"));

    // The channel opens: connect() returns the loopback endpoints, "connected" is written.
    connection->createdChannels[0]->becomeState(FakeDataChannel::ReadyState::open);
    async::runUntil([&] { return connecting->done; });
    ASSERT_FALSE(connecting->error);
    const auto ports = tunnel->multiplexer()->listeningPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(connecting->value->controlPlane.text(), "http://127.0.0.1:" + std::to_string(ports[0]));
    EXPECT_EQ(connecting->value->liveKit.text(), "ws://127.0.0.1:" + std::to_string(ports[1]));
    async::runUntil([&] { return documentAt(id)["state"] == "connected"; });

    // stop() removes the document.
    async::runTask(tunnel->stop());
    settle();
    EXPECT_TRUE(documentAt(id).is_null());
    EXPECT_FALSE(tunnel->proxyEndpoints());
}

TEST_F(TunnelFixture, ConnectRefusesWhatCannotBeMade) {
    struct Case {
        const char *name;
        std::function<void(TunnelFixture &)> arrange;
        ErrorCase expected;
    };
    const std::vector<Case> cases{
        {"nobody signed in", [](TunnelFixture &f) { f.signedIn.reset(); }, ErrorCase::signedOut},
        {"another user", [](TunnelFixture &f) { f.signedIn = "user-bob"; }, ErrorCase::signedOut},
        {"no peer connection", [](TunnelFixture &f) { f.refuseConnections = true; }, ErrorCase::peerUnavailable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signedIn = kUser;
        refuseConnections = false;
        c.arrange(*this);
        auto tunnel = DirectControllerDialer::make(environment(), kUser, kHost, kController);
        auto connecting = start(tunnel->connect({}));
        async::runUntil([&] { return connecting->done; });
        EXPECT_EQ(caseOf(connecting->error), c.expected);
        if (c.expected == ErrorCase::signedOut) {
            EXPECT_FALSE(tunnel->signalDocumentID());
        }
        async::runTask(tunnel->stop());
    }
    EXPECT_TRUE(documentIDs().empty());
}

// The open waits 35 s; until stop() the document stays. An ICE failure ends the wait at once,
// and stop() during it cancels it and removes the document.
TEST_F(TunnelFixture, TheOpenEndsByTimeoutByIceFailureOrByStop) {
    for (const char *ending : {"timeout", "ice failed", "stop"}) {
        SCOPED_TRACE(ending);
        auto tunnel = DirectControllerDialer::make(environment(), kUser, kHost, kController);
        auto connecting = start(tunnel->connect({}));
        async::runUntil([&] { return tunnel->signalDocumentID() && !documentAt(*tunnel->signalDocumentID()).is_null(); });
        settle();
        const std::string id = *tunnel->signalDocumentID();
        auto *connection = lastConnection(factories.size() - 1);
        if (std::string(ending) == "timeout") {
            clock.advance(34s);
            settle();
            EXPECT_FALSE(connecting->done);
            clock.advance(1s);
            async::runUntil([&] { return connecting->done; });
            EXPECT_EQ(caseOf(connecting->error), ErrorCase::connectionTimedOut);
            EXPECT_FALSE(documentAt(id).is_null()) << "the document stays until stop()";
        } else if (std::string(ending) == "ice failed") {
            connection->changeIceState(IceConnectionState::disconnected);
            settle();
            EXPECT_FALSE(connecting->done) << "disconnected alone ends nothing";
            connection->changeIceState(IceConnectionState::failed);
            async::runUntil([&] { return connecting->done; });
            EXPECT_EQ(caseOf(connecting->error), ErrorCase::peerUnavailable);
        } else {
            auto stopping = start(tunnel->stop());
            async::runUntil([&] { return connecting->done && stopping->done; });
            EXPECT_TRUE(async::isCancellation(connecting->error));
            EXPECT_TRUE(documentAt(id).is_null());
        }
        async::runTask(tunnel->stop());
        settle();
        EXPECT_TRUE(documentAt(id).is_null());
    }
}

// Once open, a closed data channel and ICE "disconnected" for longer than 12 s end the tunnel
// for the controller's supervision; "disconnected" that recovers in time does not.
TEST_F(TunnelFixture, AnOpenControllerTunnelThatDiesReportsItselfClosed) {
    for (const char *death : {"channel closed", "disconnected too long", "ice closed"}) {
        SCOPED_TRACE(death);
        auto tunnel = DirectControllerDialer::make(environment(), kUser, kHost, kController);
        auto connecting = start(tunnel->connect({}));
        async::runUntil([&] { return tunnel->signalDocumentID() && !documentAt(*tunnel->signalDocumentID()).is_null(); });
        auto *connection = lastConnection(factories.size() - 1);
        connection->createdChannels[0]->becomeState(FakeDataChannel::ReadyState::open);
        async::runUntil([&] { return connecting->done; });
        ASSERT_TRUE(tunnel->isOpen());
        const std::string which = death;
        if (which == "channel closed") {
            connection->createdChannels[0]->becomeState(FakeDataChannel::ReadyState::closed);
        } else if (which == "ice closed") {
            connection->changeIceState(IceConnectionState::closed);
        } else {
            connection->changeIceState(IceConnectionState::disconnected);
            settle();
            clock.advance(11s);
            connection->changeIceState(IceConnectionState::connected);
            settle();
            clock.advance(5s);
            settle();
            EXPECT_TRUE(tunnel->isOpen()) << "recovered within 12 s";
            connection->changeIceState(IceConnectionState::disconnected);
            settle();
            clock.advance(12s);
        }
        async::runUntil([&] { return !tunnel->isOpen(); });
        async::runTask(tunnel->stop());
    }
}

// A removal that fails is told in the log, and the controller's next connect() removes that
// document, as it does every expired one of the user's root, whichever host and controller it
// names. Another controller's live offer and a document without an expiry stay.
TEST_F(TunnelFixture, ConnectRemovesExpiredDocumentsAndTheControllersEarlierOnes) {
    log::CapturingLogSink logs;
    const auto opened = [&](const std::shared_ptr<DirectControllerDialer> &tunnel) {
        return tunnel->signalDocumentID() && !documentAt(*tunnel->signalDocumentID()).is_null();
    };
    auto first = DirectControllerDialer::make(environment(), kUser, kHost, kController);
    auto firstConnect = start(first->connect({}));
    ASSERT_TRUE(async::eventually([&] { return opened(first); }, 5s)) << "no offer";
    const std::string earlier = *first->signalDocumentID();
    database.refuseNextWrite(std::make_exception_ptr(realtimedb::RealtimeDatabaseError(503, "Service Unavailable")));
    async::runTask(first->stop());
    EXPECT_FALSE(documentAt(earlier).is_null());
    EXPECT_TRUE(logs.contains("DirectPeer", "Could not remove the direct signalling document"));

    const auto put = [&](Value document) {
        const std::string id = protocol::Uuid::random().toLowerString();
        database.put(path(id), std::move(document));
        return id;
    };
    auto expired = offerDocument(protocol::Uuid::random().toLowerString(), "connected", nowMs() - 1.0);
    expired["controllerDeviceId"] = protocol::Uuid::random().toLowerString();
    auto live = offerDocument();
    live["controllerDeviceId"] = protocol::Uuid::random().toLowerString();
    auto timeless = live;
    timeless.erase("expiresAt");
    const auto expiredID = put(expired);
    const auto liveID = put(live);
    const auto timelessID = put(timeless);

    auto second = DirectControllerDialer::make(environment(), kUser, kHost, kController);
    auto secondConnect = start(second->connect({}));
    ASSERT_TRUE(async::eventually([&] { return documentAt(earlier).is_null() && documentAt(expiredID).is_null(); }, 5s))
        << "the earlier and the expired documents stayed";
    settle();
    EXPECT_FALSE(documentAt(liveID).is_null());
    EXPECT_FALSE(documentAt(timelessID).is_null());
    EXPECT_TRUE(opened(second));
    async::runTask(second->stop());
    EXPECT_EQ(database.observerCount(), 0u);
}

// The application quits while connect() waits for its offer to be written: the tunnel's stop()
// removes the document only once that write has ended, since a removal that overtook it would
// leave the offer for every host to answer until it expires.
TEST_F(TunnelFixture, AQuitDuringConnectLeavesNoDocument) {
    LateOffers late(database);
    auto tunnel = DirectControllerDialer::make(environment(&late), kUser, kHost, kController);
    auto connecting = start(tunnel->connect({}));
    ASSERT_TRUE(async::eventually([&] { return late.held() == 1; }, 5s)) << "no offer was written";
    auto stopping = start(tunnel->stop());
    settle();
    late.release();
    ASSERT_TRUE(async::eventually([&] { return stopping->done && connecting->done; }, 5s)) << "the stop did not end";
    EXPECT_TRUE(async::isCancellation(connecting->error));
    settle();
    EXPECT_TRUE(documentIDs().empty()) << "the offer stayed";
}

}  // namespace
}  // namespace tolvan::tunnel
