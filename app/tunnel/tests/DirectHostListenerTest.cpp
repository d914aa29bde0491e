// The host's listener: which offers it answers, its availability, busy requests, resets and the idle limit.
#include "DirectPeerFixture.h"
#include "core/DirectTunnelFrame.h"
#include "log/testing/CapturingLogSink.h"

#include <QPointer>
#include <algorithm>
#include <cctype>

namespace tolvan::tunnel {
namespace {

TEST_F(HostFixture, AnswersAnOfferToItselfAndServesTheChannel) {
    const Value controllerCandidate{{"sdp", "candidate:1 1 udp 1 203.0.113.1 5000 typ host"}, {"mid", "0"}, {"line", 0}};
    auto document = offerDocument();
    document["controllerCandidates"] = {{protocol::Uuid::random().toLowerString(), controllerCandidate}};
    const auto id = offer(document);
    awaitAnswer(id);
    auto *connection = lastConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(preparedBeforeRemote, std::vector<bool>{true});
    EXPECT_EQ(connection->remoteDescription->sdp, "v=0 controller offer");
    EXPECT_EQ(documentAt(id)["answer"], connection->answerToMake.sdp);
    ASSERT_EQ(connection->addedCandidates.size(), 1u) << "the candidates present at acceptance";

    // Trickle both ways; the same candidate seen again in every later value counts once.
    connection->generateCandidate({"candidate:7 1 udp 1 10.2.0.2 6000 typ host", "0", 0});
    async::runUntil([&] { return documentAt(id)["hostCandidates"].size() == 1; });
    database.put(path(id) + "/controllerCandidates/" + protocol::Uuid::random().toLowerString(),
                 Value{{"sdp", "candidate:2 1 udp 1 203.0.113.1 5001 typ host"}, {"line", 0}});
    async::runUntil([&] { return connection->addedCandidates.size() == 2; });
    settle();
    EXPECT_EQ(connection->addedCandidates.size(), 2u);
    EXPECT_EQ(connection->addedCandidates[1].mid, std::nullopt) << "no mid in the entry";

    // The controller's channel arrives open: the tunnel is open, "connected" is written and
    // labelled messages reach the handler.
    auto channel = std::make_unique<FakeDataChannel>("tolvan-remote-direct-v1", FakeDataChannel::ReadyState::open);
    auto *remote = channel.get();
    connection->openRemoteChannel(std::move(channel));
    async::runUntil([&] { return host->isOpen(); });
    async::runUntil([&] { return documentAt(id)["state"] == "connected"; });
    EXPECT_TRUE(host->sendMessage("display.state", "{}"));
    async::runUntil([&] { return !remote->sent().empty(); });

    // A second offer while connected waits, untouched.
    const auto second = offer(offerDocument());
    settle();
    EXPECT_EQ(documentAt(second)["state"], "offered");
    EXPECT_EQ(factories[0]->made.size(), 1u);
}

// Which documents the host answers and which it removes: every expired one it sees, whichever
// host it names.
TEST_F(HostFixture, AnswersOnlyPendingOffersToItselfAndRemovesItsExpiredOnes) {
    struct Case {
        const char *name;
        Value document;
        bool answered;
        bool removed;
    };
    auto upper = kHost.toLowerString();
    for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto noExpiry = offerDocument();
    noExpiry.erase("expiresAt");
    auto textExpiry = offerDocument();
    textExpiry["expiresAt"] = "tomorrow";
    const std::vector<Case> cases{
        {"another host", offerDocument(protocol::Uuid::random().toLowerString()), false, false},
        {"this host in upper case", offerDocument(upper), false, false},
        {"already answered", offerDocument(kHost.toLowerString(), "answered"), false, false},
        {"connected", offerDocument(kHost.toLowerString(), "connected"), false, false},
        {"no expiry", noExpiry, false, false},
        {"an expiry that is no number", textExpiry, false, false},
        {"expired", offerDocument(kHost.toLowerString(), "offered", nowMs() - 1.0), false, true},
        {"expiring this very millisecond", offerDocument(kHost.toLowerString(), "offered", nowMs()), false, true},
        {"another host's expired offer", offerDocument(protocol::Uuid::random().toLowerString(), "offered", nowMs() - 1),
         false, true},
    };
    std::vector<std::string> ids;
    for (const auto &c : cases) ids.push_back(offer(c.document));
    settle();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto document = documentAt(ids[i]);
        EXPECT_EQ(document.is_null(), cases[i].removed);
        if (!document.is_null()) {
            EXPECT_EQ(document["state"], cases[i].document["state"]);
        }
    }
    EXPECT_EQ(factories[0]->made.size(), 0u);
    EXPECT_FALSE(host->peerConnection());
}

// While it listens the host tells its user's controllers so in a document of its own, kept fresh
// and never taken for an offer; it names its public route once told, and goes with stop().
TEST_F(HostFixture, TheHostsAvailabilityIsKeptFreshWhileItListensAndGoesWithStop) {
    const auto id = kHost.toLowerString();
    const auto expectFresh = [&] {
        const auto document = documentAt(id);
        EXPECT_EQ(document["state"], "listening");
        EXPECT_EQ(document["hostDeviceId"], id);
        EXPECT_DOUBLE_EQ(document["expiresAt"].get<double>(), nowMs() + 60'000.0);
    };
    expectFresh();
    EXPECT_FALSE(documentAt(id).contains("publicRoute"));
    for (int refresh = 0; refresh < 3; ++refresh) {
        clock.advance(20s);
        settle();
        expectFresh();
    }
    host->setPublicRoute(false);
    settle();
    EXPECT_EQ(documentAt(id)["publicRoute"], false);
    EXPECT_EQ(factories[0]->made.size(), 0u) << "taken for an offer";

    async::runTask(host->stop());
    EXPECT_TRUE(documentAt(id).is_null());
    clock.advance(60s);
    settle();
    EXPECT_TRUE(documentAt(id).is_null()) << "written again after the stop";
    async::runTask(host->startHostListening({}));
    EXPECT_EQ(documentAt(id)["publicRoute"], false);
}

// A host whose availability cannot be written does not listen; one whose refresh fails says so
// once and is fresh again with the next refresh.
TEST_F(HostFixture, AnAvailabilityThatCannotBeWrittenIsToldAndWrittenAgain) {
    log::CapturingLogSink logs;
    auto second = DirectHostListener::make(environment(), kUser, protocol::Uuid::random());
    database.refuseNextWrite(std::make_exception_ptr(realtimedb::RealtimeDatabaseError(507, "Full.")));
    auto listening = start(second->startHostListening({}));
    async::runUntil([&] { return listening->done; });
    EXPECT_TRUE(listening->error);
    EXPECT_FALSE(second->isListening());
    async::runTask(second->stop());

    for (int i = 0; i < 2; ++i) {
        database.refuseNextWrite(std::make_exception_ptr(realtimedb::RealtimeDatabaseError(503, "Unavailable.")));
        clock.advance(20s);
        settle();
    }
    const auto told = logs.messages("DirectPeer");
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const QString &m) { return m.contains("Could not write this Host's direct availability"); }),
              1);
    clock.advance(20s);
    settle();
    EXPECT_DOUBLE_EQ(documentAt(kHost.toLowerString())["expiresAt"].get<double>(), nowMs() + 60'000.0);
}

// A refresh still on its way when the host stops ends before the removal, which would otherwise
// leave it behind.
TEST_F(TunnelFixture, AnAvailabilityRefreshOnItsWayEndsBeforeTheStopsRemoval) {
    LateOffers late(database);
    auto host = DirectHostListener::make(environment(&late), kUser, kHost);
    auto listening = start(host->startHostListening({}));
    ASSERT_TRUE(async::eventually([&] { return late.held() == 1; }, 5s)) << "no availability was written";
    late.release();
    async::runUntil([&] { return listening->done; });
    clock.advance(20s);
    ASSERT_TRUE(async::eventually([&] { return late.held() == 1; }, 5s)) << "no refresh was written";
    auto stopping = start(host->stop());
    settle();
    late.release();
    ASSERT_TRUE(async::eventually([&] { return stopping->done; }, 5s)) << "the stop did not end";
    settle();
    EXPECT_TRUE(documentIDs().empty()) << "the availability stayed";
}

// Under another user's root the host never looks: its observer is on its own user's documents.
TEST_F(HostFixture, AnOfferUnderAnotherUsersRootIsNeverSeen) {
    const std::string id = protocol::Uuid::random().toLowerString();
    database.put("directSessions/user-bob/" + id, offerDocument());
    settle();
    EXPECT_EQ(factories[0]->made.size(), 0u);
    EXPECT_EQ(database.root()["directSessions"]["user-bob"][id]["state"], "offered");
}

TEST_F(HostFixture, ListeningNeedsTheTunnelsUser) {
    signedIn = "user-bob";
    auto listening = start(host->startHostListening({}));
    async::runUntil([&] { return listening->done; });
    EXPECT_EQ(caseOf(listening->error), ErrorCase::signedOut);
    EXPECT_TRUE(host->isListening()) << "the earlier observer stays";
}

// A failed answer is logged, the tunnel resets and the offer goes; the next offer is taken.
TEST_F(HostFixture, AFailedAcceptanceResetsAndRemovesTheOffer) {
    for (const char *fault : {"empty offer", "no controller id", "preparation fails", "answer fails"}) {
        SCOPED_TRACE(fault);
        const std::string which = fault;
        auto document = offerDocument();
        if (which == "empty offer") document["offer"] = "";
        if (which == "no controller id") document["controllerDeviceId"] = "not-a-uuid";
        if (which == "preparation fails") {
            host->setConnectionPreparationHandler([](std::stop_token) -> QCoro::Task<> {
                throw std::runtime_error("the agent refused the direct route");
                co_return;
            });
        }
        const std::size_t before = factories[0]->made.size();
        const auto id = offer(document);
        if (which == "answer fails") {
            async::runUntil([&] { return factories[0]->made.size() > before; });
            lastConnection()->failNext = "no answer";
        }
        async::runUntil([&] { return documentAt(id).is_null(); });
        settle();
        EXPECT_FALSE(host->peerConnection());
        EXPECT_FALSE(host->signalDocumentID());
        host->setConnectionPreparationHandler({});
    }
    const auto good = offer(offerDocument());
    awaitAnswer(good);
}

// ICE failure, ICE closed, a closed channel, "disconnected" past 12 s, a removed document and a
// peer that passes one of the multiplexer's bounds each reset the host, which listens again and
// takes the next offer.
TEST_F(HostFixture, AFailedSessionResetsAndTheNextOfferIsTaken) {
    for (const char *death : {"ice failed", "ice closed", "channel closed", "disconnected too long", "document removed",
                              "a frame longer than a channel message"}) {
        SCOPED_TRACE(death);
        const std::string which = death;
        const auto id = offer(offerDocument());
        awaitAnswer(id);
        auto *connection = lastConnection();
        auto channel = std::make_unique<FakeDataChannel>("tolvan-remote-direct-v1", FakeDataChannel::ReadyState::open);
        auto *remote = channel.get();
        connection->openRemoteChannel(std::move(channel));
        async::runUntil([&] { return host->isOpen(); });
        if (which == "ice failed") connection->changeIceState(IceConnectionState::failed);
        if (which == "ice closed") connection->changeIceState(IceConnectionState::closed);
        if (which == "channel closed") remote->becomeState(FakeDataChannel::ReadyState::closed);
        if (which == "disconnected too long") {
            connection->changeIceState(IceConnectionState::disconnected);
            settle();
            clock.advance(12s);
        }
        if (which == "document removed") database.put(path(id), nullptr);
        if (which == "a frame longer than a channel message") {
            remote->receiveFromPeer(QByteArray(static_cast<qsizetype>(protocol::DirectTunnelFrame::kMaxFrameBytes) + 1, 'x'));
        }
        ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s)) << "the host kept the connection";
        EXPECT_FALSE(host->isOpen());
        EXPECT_TRUE(host->isListening());
        // Removing the old document is the controller's part (or the expiry's).
        database.put(path(id), nullptr);
    }
    const auto next = offer(offerDocument());
    awaitAnswer(next);
}

// A controller that vanished leaves its document in "connected": after the expiry the host
// removes it, whichever host it names. The live connection's own stays, its expiry kept ahead so
// that nobody else takes it for abandoned.
TEST_F(HostFixture, ExpiredDocumentsGoExceptTheLiveConnections) {
    const auto live = offer(offerDocument());
    awaitAnswer(live);
    host->setHostSessionBusy(true);  // a session keeps the connection
    const auto stale = offer(offerDocument(kHost.toLowerString(), "connected"));
    const auto elsewhere = offer(offerDocument(protocol::Uuid::random().toLowerString(), "connected"));
    settle();
    clock.advance(181s);
    database.put(path(protocol::Uuid::random().toLowerString()), offerDocument(protocol::Uuid::random().toLowerString()));
    ASSERT_TRUE(async::eventually([&] { return documentAt(stale).is_null() && documentAt(elsewhere).is_null(); }, 5s))
        << "the expired documents stayed";
    EXPECT_FALSE(documentAt(live).is_null());
    EXPECT_GE(documentAt(live)["expiresAt"].get<double>(), nowMs() + 120'000.0);
    EXPECT_TRUE(host->peerConnection());
}

// While a session runs, up to four offers are answered by busy-request tunnels that deliver no
// message and run no preparation; a fifth waits until one of their documents goes.
TEST_F(HostFixture, BusyHostAnswersAtMostFourBusyRequests) {
    host->setHostSessionBusy(true);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(offer(offerDocument()));
        if (i < 4) awaitAnswer(ids.back());
    }
    settle();
    EXPECT_EQ(host->busyRequestPeerCount(), 4u);
    EXPECT_EQ(documentAt(ids[4])["state"], "offered");
    EXPECT_EQ(preparations, 0);
    EXPECT_TRUE(preparedBeforeRemote.empty()) << "no screen track on a busy request";
    EXPECT_FALSE(host->peerConnection()) << "the host's own connection is not used";

    // A busy-request tunnel's messages reach nobody.
    auto *busyConnection = factories[1]->made.back().data();
    auto channel = std::make_unique<FakeDataChannel>("tolvan-remote-direct-v1", FakeDataChannel::ReadyState::open);
    auto *remote = channel.get();
    busyConnection->openRemoteChannel(std::move(channel));
    settle();
    const auto frame = *protocol::DirectTunnelFrame::encodeMessage(protocol::Uuid::random(), "screen.received", "{}");
    remote->receiveFromPeer(QByteArray(frame.data(), static_cast<qsizetype>(frame.size())));
    settle();
    EXPECT_TRUE(messages.empty());

    database.put(path(ids[0]), nullptr);
    awaitAnswer(ids[4]);
    EXPECT_EQ(host->busyRequestPeerCount(), 4u);

    async::runTask(host->stop());
    EXPECT_EQ(host->busyRequestPeerCount(), 0u);
    settle();
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(documentAt(ids[i]).is_null()) << i;
}

// A connection that carries no session is given up after a minute, so that an idle peer cannot
// keep every other device's offer waiting; while a session runs it stays, and the minute starts
// again when the session ends.
TEST_F(HostFixture, AConnectionWithoutASessionIsGivenUpAfterAMinute) {
    awaitAnswer(offer(offerDocument()));
    const auto waiting = offer(offerDocument());
    settle();
    clock.advance(59s);
    settle();
    EXPECT_EQ(documentAt(waiting)["state"], "offered") << "answered while the first connection lived";
    clock.advance(1s);
    awaitAnswer(waiting);

    host->setHostSessionBusy(true);
    clock.advance(300s);
    settle();
    EXPECT_EQ(factories[0]->made.size(), 2u);
    EXPECT_TRUE(host->peerConnection());
    host->setHostSessionBusy(false);
    clock.advance(59s);
    settle();
    EXPECT_TRUE(host->peerConnection());
    clock.advance(1s);
    ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s)) << "the idle connection stayed";
    EXPECT_TRUE(host->isListening());
}

// The running session's own controller offering again has lost its connection, which the host
// may not have noticed yet: its offer is answered on the host's connection, screen and all,
// while another device's offer during the session gets a busy-request tunnel.
TEST_F(HostFixture, TheSessionsOwnControllerOfferingAgainTakesTheConnection) {
    for (const char *when : {"before the host noticed the loss", "after the host noticed it"}) {
        SCOPED_TRACE(when);
        const auto first = offer(offerDocument());
        awaitAnswer(first);
        const QPointer<FakePeerConnection> old(lastConnection());
        old->openRemoteChannel(std::make_unique<FakeDataChannel>(DirectPeerLink::kChannelLabel,
                                                                 FakeDataChannel::ReadyState::open));
        ASSERT_TRUE(async::eventually([&] { return host->isOpen(); }, 5s)) << "the channel did not open";
        host->setHostSessionBusy(true);
        const int preparedBefore = preparations;
        if (std::string(when) == "after the host noticed it") {
            old->changeIceState(IceConnectionState::failed);
            ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s)) << "the loss went unnoticed";
        }

        const auto again = offer(offerDocument());
        awaitAnswer(again);
        EXPECT_EQ(host->signalDocumentID(), again);
        EXPECT_EQ(preparations, preparedBefore + 1) << "not answered on the host's own connection";
        EXPECT_EQ(host->busyRequestPeerCount(), 0u);
        EXPECT_TRUE(old.isNull() || old->closed) << "the old connection lives on";

        auto otherDevice = offerDocument();
        otherDevice["controllerDeviceId"] = protocol::Uuid::random().toLowerString();
        awaitAnswer(offer(otherDevice));
        EXPECT_EQ(host->busyRequestPeerCount(), 1u);
        EXPECT_EQ(host->signalDocumentID(), again);

        async::runTask(host->stop());
        host->setHostSessionBusy(false);
        async::runTask(host->startHostListening({}));
    }
}

TEST_F(HostFixture, ScreenShareNeedsAnAnsweredConnectionAndReplacesTheEarlierShare) {
    std::vector<std::string> calls;
    host->setScreenShare(
        [&](std::stop_token, webrtc::PeerConnection &, std::uint32_t display) -> QCoro::Task<> {
            calls.push_back("start " + std::to_string(display));
            co_return;
        },
        [&]() -> QCoro::Task<> {
            calls.push_back("stop");
            co_return;
        });
    auto early = start(host->startDirectScreenShare({}, 1));
    async::runUntil([&] { return early->done; });
    EXPECT_EQ(caseOf(early->error), ErrorCase::peerUnavailable);

    awaitAnswer(offer(offerDocument()));
    async::runTask(host->startDirectScreenShare({}, 1));
    async::runTask(host->startDirectScreenShare({}, 2));
    async::runTask(host->stopDirectScreenShare());
    EXPECT_EQ(calls, (std::vector<std::string>{"start 1", "stop", "start 2", "stop"}));
}

}  // namespace
}  // namespace tolvan::tunnel
