#include "tunnel/DirectPeerTunnel.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "core/DirectTunnelFrame.h"
#include "log/testing/CapturingLogSink.h"
#include "realtimedb/testing/InMemoryRealtimeDatabase.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "webrtc/testing/FakePeerConnection.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace tolvan::tunnel {
namespace {

using namespace std::chrono_literals;
using realtimedb::Value;
using webrtc::FakeDataChannel;
using webrtc::FakePeerConnection;
using webrtc::IceConnectionState;
using ErrorCase = DirectPeerTunnelError::Case;

constexpr const char *kUser = "user-alice";
const auto kHost = *protocol::Uuid::parse("0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f");
const auto kController = *protocol::Uuid::parse("7c1d9e2f-3a4b-4c5d-8e6f-0a1b2c3d4e5f");
constexpr const char *kStun = "stun:127.0.0.1:43478";

// A few turns of the main loop: queued calls, database completions and snapshots.
void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

std::optional<ErrorCase> caseOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DirectPeerTunnelError &e) {
        return e.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

bool isCancelled(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const async::Cancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

// A task run in the background, with its outcome.
template <class T>
struct Running {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::Task<> task;
};

template <class T>
std::unique_ptr<Running<T>> start(QCoro::Task<T> work) {
    auto running = std::make_unique<Running<T>>();
    running->task = [](QCoro::Task<T> inner, Running<T> *out) -> QCoro::Task<> {
        try {
            out->value.emplace(co_await inner);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    }(std::move(work), running.get());
    return running;
}

// A task without a value, whose value is then true.
std::unique_ptr<Running<bool>> start(QCoro::Task<> work) {
    return start([](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    }(std::move(work)));
}

struct TunnelFixture : ::testing::Test {
    async::ManualClock clock;
    realtimedb::InMemoryRealtimeDatabase database;
    std::optional<std::string> signedIn = kUser;
    // Every factory made, in order; a factory's connections are the tunnel's.
    std::vector<webrtc::FakePeerConnectionFactory *> factories;
    bool refuseConnections = false;

    // `over` in place of the fixture's database, e.g. one that holds writes back.
    DirectPeerEnvironment environment(realtimedb::RealtimeDatabase *over = nullptr) {
        return DirectPeerEnvironment{
            .database = over ? *over : database,
            .clock = clock,
            .signedInUserID = [this] { return signedIn; },
            .makeFactory =
                [this] {
                    auto factory = std::make_unique<webrtc::FakePeerConnectionFactory>();
                    factory->refuse = refuseConnections;
                    factories.push_back(factory.get());
                    return factory;
                },
            .stunServerURL = kStun,
            .multiplexer = DirectTunnelMultiplexer::defaultOptions(),
            .localPorts = std::array<quint16, 3>{0, 0, 0},
            .owner = nullptr,
        };
    }

    static std::string path(const std::string &id) { return std::string("directSessions/") + kUser + "/" + id; }
    Value documentAt(const std::string &id) const {
        const auto &root = database.root();
        const auto sessions = root.find("directSessions");
        if (sessions == root.end()) return nullptr;
        const auto user = sessions->find(kUser);
        if (user == sessions->end()) return nullptr;
        const auto document = user->find(id);
        return document == user->end() ? Value(nullptr) : *document;
    }
    std::vector<std::string> documentIDs() const {
        std::vector<std::string> ids;
        const auto &root = database.root();
        if (!root.contains("directSessions") || !root["directSessions"].contains(kUser)) return ids;
        for (const auto &[id, value] : root["directSessions"][kUser].items()) ids.push_back(id);
        return ids;
    }
    double nowMs() const {
        return std::chrono::duration<double, std::milli>(clock.wallTime().time_since_epoch()).count();
    }
    // An offer as a controller writes it.
    Value offerDocument(std::string hostID = kHost.toLowerString(), std::string state = "offered",
                        std::optional<double> expiresAt = std::nullopt) {
        Value document{{"hostDeviceId", hostID},
                       {"controllerDeviceId", kController.toLowerString()},
                       {"offer", "v=0 controller offer"},
                       {"answer", ""},
                       {"state", state},
                       {"createdAt", nowMs()},
                       {"schemaVersion", 1}};
        document["expiresAt"] = expiresAt.value_or(nowMs() + 180'000.0);
        return document;
    }
    FakePeerConnection *lastConnection(std::size_t factory = 0) {
        if (factory >= factories.size() || factories[factory]->made.empty()) return nullptr;
        return factories[factory]->made.back().data();
    }
};

// --- Controller role -------------------------------------------------------------------------

TEST_F(TunnelFixture, ControllerOffersTricklesAndOpensThroughTheDocument) {
    auto tunnel = DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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
        bool hostRole;
        ErrorCase expected;
    };
    const std::vector<Case> cases{
        {"a host-role tunnel", [](TunnelFixture &) {}, true, ErrorCase::signedOut},
        {"nobody signed in", [](TunnelFixture &f) { f.signedIn.reset(); }, false, ErrorCase::signedOut},
        {"another user", [](TunnelFixture &f) { f.signedIn = "user-bob"; }, false, ErrorCase::signedOut},
        {"no peer connection", [](TunnelFixture &f) { f.refuseConnections = true; }, false,
         ErrorCase::peerUnavailable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signedIn = kUser;
        refuseConnections = false;
        c.arrange(*this);
        auto tunnel = c.hostRole ? DirectPeerTunnel::makeHost(environment(), kUser, kHost)
                                 : DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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
        auto tunnel = DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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
            EXPECT_TRUE(isCancelled(connecting->error));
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
        auto tunnel = DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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
    const auto opened = [&](const std::shared_ptr<DirectPeerTunnel> &tunnel) {
        return tunnel->signalDocumentID() && !documentAt(*tunnel->signalDocumentID()).is_null();
    };
    auto first = DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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

    auto second = DirectPeerTunnel::makeController(environment(), kUser, kHost, kController);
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

// The database as a client sees it whose writes travel apart: replaced documents (the offer)
// arrive only when the test lets them, everything else at once, so a removal sent after an
// offer can overtake it.
class LateOffers final : public realtimedb::RealtimeDatabase {
public:
    explicit LateOffers(realtimedb::RealtimeDatabase &inner) : m_inner(inner) {}
    std::size_t held() const { return m_held.size(); }
    void release() {
        for (auto &[path, value, completion] : std::exchange(m_held, {})) m_inner.setValue(path, value, completion);
    }
    void setValue(const std::string &path, const Value &value, Completion completion) override {
        m_held.emplace_back(path, value, std::move(completion));
    }
    void updateChildren(const std::string &path, const Value &children, Completion completion) override {
        m_inner.updateChildren(path, children, std::move(completion));
    }
    void removeValue(const std::string &path, Completion completion) override {
        m_inner.removeValue(path, std::move(completion));
    }
    Handle observeValue(const std::string &path, Observer observer) override {
        return m_inner.observeValue(path, std::move(observer));
    }
    void removeObserver(Handle handle) override { m_inner.removeObserver(handle); }

private:
    realtimedb::RealtimeDatabase &m_inner;
    std::vector<std::tuple<std::string, Value, Completion>> m_held;
};

// The application quits while connect() waits for its offer to be written: the tunnel's stop()
// removes the document only once that write has ended, since a removal that overtook it would
// leave the offer for every host to answer until it expires.
TEST_F(TunnelFixture, AQuitDuringConnectLeavesNoDocument) {
    LateOffers late(database);
    auto tunnel = DirectPeerTunnel::makeController(environment(&late), kUser, kHost, kController);
    auto connecting = start(tunnel->connect({}));
    ASSERT_TRUE(async::eventually([&] { return late.held() == 1; }, 5s)) << "no offer was written";
    auto stopping = start(tunnel->stop());
    settle();
    late.release();
    ASSERT_TRUE(async::eventually([&] { return stopping->done && connecting->done; }, 5s)) << "the stop did not end";
    EXPECT_TRUE(isCancelled(connecting->error));
    settle();
    EXPECT_TRUE(documentIDs().empty()) << "the offer stayed";
}

// --- Host role -------------------------------------------------------------------------------

struct HostFixture : TunnelFixture {
    std::shared_ptr<DirectPeerTunnel> host;
    std::vector<std::pair<std::string, QByteArray>> messages;
    int preparations = 0;
    std::vector<bool> preparedBeforeRemote;

    void SetUp() override {
        host = DirectPeerTunnel::makeHost(environment(), kUser, kHost);
        host->setMessageHandler([this](const std::string &label, const QByteArray &data) {
            messages.emplace_back(label, data);
        });
        host->setConnectionPreparationHandler([this](std::stop_token) -> QCoro::Task<> {
            ++preparations;
            co_return;
        });
        host->setPreparePeer([this](webrtc::PeerConnection &connection) {
            preparedBeforeRemote.push_back(!connection.hasRemoteDescription());
        });
        async::runTask(host->startHostListening({}));
    }
    void TearDown() override { async::runTask(host->stop()); }

    std::string offer(Value document) {
        const std::string id = protocol::Uuid::random().toLowerString();
        database.put(path(id), document);
        return id;
    }
    // Runs until the host has answered `id`, for a few seconds at most.
    void awaitAnswer(const std::string &id) {
        ASSERT_TRUE(async::eventually([&] { return documentAt(id)["state"] == "answered"; }, 5s))
            << "the host did not answer " << id;
    }
};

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
    auto second = DirectPeerTunnel::makeHost(environment(), kUser, protocol::Uuid::random());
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
    auto host = DirectPeerTunnel::makeHost(environment(&late), kUser, kHost);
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

// Remote candidates: an entry without "sdp" or "line", or with a line index beyond a 32-bit
// index, is dropped; the rest are added once each.
TEST_F(HostFixture, RemoteCandidatesAreCheckedAndCountedOnce) {
    const auto id = offer(offerDocument());
    awaitAnswer(id);
    auto *connection = lastConnection();
    struct Entry {
        Value value;
        bool added;
    };
    const std::vector<Entry> entries{
        {{{"sdp", "candidate:a"}, {"mid", "0"}, {"line", 0}}, true},
        {{{"sdp", "candidate:b"}, {"mid", 3}, {"line", 1}}, true},
        {{{"sdp", "candidate:c"}, {"mid", "0"}}, false},
        {{{"mid", "0"}, {"line", 0}}, false},
        {{{"sdp", "candidate:d"}, {"line", 4294967296LL}}, false},
        {{{"sdp", "candidate:e"}, {"line", -2147483649LL}}, false},
        {{{"sdp", "candidate:f"}, {"line", 0.5}}, false},
        {{{"sdp", "candidate:g"}, {"line", "0"}}, false},
        {{{"sdp", "candidate:a"}, {"mid", "0"}, {"line", 0}}, false},  // seen already
    };
    for (const auto &entry : entries) {
        database.put(path(id) + "/controllerCandidates/" + protocol::Uuid::random().toLowerString(), entry.value);
    }
    async::runUntil([&] { return connection->addedCandidates.size() >= 2; });
    settle();
    ASSERT_EQ(connection->addedCandidates.size(), 2u);
    std::vector<std::string> added;
    for (const auto &candidate : connection->addedCandidates) added.push_back(candidate.sdp);
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"candidate:a", "candidate:b"}));
    for (const auto &candidate : connection->addedCandidates) {
        if (candidate.sdp == "candidate:b") {
            EXPECT_EQ(candidate.mid, std::nullopt) << "a mid that is no text";
        }
    }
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
        old->openRemoteChannel(std::make_unique<FakeDataChannel>(DirectPeerTunnel::kChannelLabel,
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

// A channel opened by a connection that is not the tunnel's current one (one a reset gave up,
// or one a newer offer's connection has replaced) gets no multiplexer and opens nothing.
TEST_F(HostFixture, AChannelOfAConnectionNoLongerCurrentIsIgnored) {
    for (const char *after : {"a reset", "a newer offer"}) {
        SCOPED_TRACE(after);
        const auto id = offer(offerDocument());
        awaitAnswer(id);
        auto *given = lastConnection();
        // The connection as it still reports after the host let it go.
        FakePeerConnection stale(given->configuration, given->delegate());
        database.put(path(id), nullptr);
        ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s)) << "the host kept the connection";
        std::optional<std::string> next;
        if (std::string(after) == "a newer offer") {
            next = offer(offerDocument());
            awaitAnswer(*next);
        }
        stale.openRemoteChannel(std::make_unique<FakeDataChannel>(DirectPeerTunnel::kChannelLabel,
                                                                  FakeDataChannel::ReadyState::open));
        settle();
        EXPECT_FALSE(host->isOpen());
        EXPECT_FALSE(host->multiplexer());
        if (next) {
            database.put(path(*next), nullptr);
            ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s));
        }
    }
}

// Pairs that cannot work behind two NATs hold the nomination for their whole check: the peer's
// host candidates on a private network while the two sides show different public addresses, and
// its TCP candidates. They are added only when the connection has not come up a second after
// them; one public address on both sides (one network) lets the private ones go at once.
TEST_F(HostFixture, CandidatesThatWouldHoldTheConnectionBackWaitForTheOthers) {
    const std::string privateHost = "candidate:1 1 UDP 2015363327 10.1.0.2 5000 typ host";
    const std::string publicHost = "candidate:2 1 UDP 2015363327 203.0.113.7 5000 typ host";
    const std::string reflexive = "candidate:3 1 UDP 1679819007 198.51.100.10 5000 typ srflx raddr 10.1.0.2 rport 5000";
    const std::string tcpHost = "candidate:4 1 TCP 1015021823 10.1.0.2 9 typ host tcptype active";
    const std::string tcpReflexive =
        "candidate:5 1 TCP 1010827519 198.51.100.10 6000 typ srflx raddr 10.1.0.2 rport 6000 tcptype passive";
    const auto ownReflexive = [](const char *address) {
        return "candidate:9 1 UDP 1679819007 " + std::string(address) + " 7000 typ srflx raddr 10.2.0.2 rport 7000";
    };
    struct Case {
        const char *name;
        std::string own;  // this side's server-reflexive candidate
        std::vector<std::string> remote;
        std::vector<std::string> atOnce;
        bool comesUp;
        std::vector<std::string> afterAWhile;
    };
    const std::vector<Case> cases{
        {"behind two NATs", ownReflexive("198.51.100.20"), {privateHost, reflexive, tcpHost, tcpReflexive}, {reflexive},
         false, {privateHost, reflexive, tcpHost, tcpReflexive}},
        {"the connection comes up first", ownReflexive("198.51.100.20"), {privateHost, reflexive, tcpReflexive},
         {reflexive}, true, {reflexive}},
        {"one network behind one NAT", ownReflexive("198.51.100.10"), {privateHost, reflexive, tcpHost},
         {privateHost, reflexive}, false, {privateHost, reflexive, tcpHost}},
        {"a public host", ownReflexive("198.51.100.20"), {publicHost}, {publicHost}, false, {publicHost}},
    };
    const auto added = [&](FakePeerConnection &connection) {
        std::vector<std::string> sdps;
        for (const auto &candidate : connection.addedCandidates) sdps.push_back(candidate.sdp);
        std::sort(sdps.begin(), sdps.end());
        return sdps;
    };
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = offer(offerDocument());
        awaitAnswer(id);
        auto *connection = lastConnection();
        connection->generateCandidate({c.own, "0", 0});
        for (const auto &sdp : c.remote) {
            database.put(path(id) + "/controllerCandidates/" + protocol::Uuid::random().toLowerString(),
                         Value{{"sdp", sdp}, {"mid", "0"}, {"line", 0}});
        }
        settle();
        EXPECT_EQ(added(*connection), sorted(c.atOnce));
        if (c.comesUp) connection->changeIceState(IceConnectionState::connected);
        settle();
        clock.advance(1s);
        settle();
        EXPECT_EQ(added(*connection), sorted(c.afterAWhile));
        database.put(path(id), nullptr);
        ASSERT_TRUE(async::eventually([&] { return !host->peerConnection(); }, 5s));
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
