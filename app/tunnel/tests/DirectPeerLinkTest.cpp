// The shared link, through the host's answered connection: the peer's candidates and a stale connection's channel.
#include "DirectPeerFixture.h"

#include <algorithm>

namespace tolvan::tunnel {
namespace {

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
        stale.openRemoteChannel(std::make_unique<FakeDataChannel>(DirectPeerLink::kChannelLabel,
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

}  // namespace
}  // namespace tolvan::tunnel
