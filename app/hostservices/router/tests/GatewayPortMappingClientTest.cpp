#include "hostservices/router/GatewayPortMappingClient.h"

#include "RouterFixture.h"
#include "hostservices/router/GatewayMessages.h"
#include "hostservices/router/RouterAccessError.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices::router {
namespace {

using namespace std::chrono_literals;
using Client = GatewayPortMappingClient;
using Error = GatewayPortMappingClientError;
namespace msg = gatewaymessages;

class GatewayClient : public testing::Test, public RouterFixture {
protected:
    explicit GatewayClient(FakeRouter::Options options = {}) : RouterFixture(options), client(access, clock) {}
    Started<Client::Route> ensure(quint16 https = 20005, quint16 tcp = 30005, quint16 udp = 40005) {
        return Started<Client::Route>(client.ensureRoute({}, https, tcp, udp));
    }
    std::vector<QByteArray> gatewayRequests() const { return router.datagramsTo(FakeRouter::Datagram::Port::gateway); }
    // Moves the clock through the three attempts of every silent exchange until `task` ends.
    template <class T>
    void untilDone(Started<T> &task) {
        while (!task.done()) {
            const auto sent = gatewayDatagrams();
            async::runUntil([&] { return task.done() || gatewayDatagrams() > sent || clock.pendingTimers() > 0; });
            if (!task.done()) clock.advance(250ms);
        }
    }
    Client client;
};

TEST_F(GatewayClient, MapsTheThreeRoutePortsWithPcp) {
    auto task = ensure();
    const auto route = task.get();
    EXPECT_EQ(route, (Client::Route{"127.0.0.2", "127.0.0.1", 20005, 30005, 40005, true}));
    EXPECT_EQ(client.backend(), Client::Backend::pcp);

    const auto requests = gatewayRequests();
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<GatewayMapping> asked{{8443, 20005, GatewayTransport::tcp},
                                            {30005, 30005, GatewayTransport::tcp},
                                            {40005, 40005, GatewayTransport::udp}};
    for (std::size_t i = 0; i < 3; ++i) {
        const QByteArray nonce = requests[i].mid(24, 12);
        EXPECT_EQ(nonce, client.pcpNonce(asked[i].internalPort, asked[i].transport));
        EXPECT_EQ(requests[i], msg::pcpMapRequest(asked[i], "127.0.0.1", nonce, 3600, std::nullopt));
    }
    EXPECT_EQ(router.entries().size(), 3u);
}

TEST_F(GatewayClient, AnswersFromTheCacheUntilHalfTheLifetimeThenRenewsTheGrantedPorts) {
    router.gateway.grantPort[8443] = 20100;
    (void)ensure().get();
    const auto firstNonces = gatewayRequests();

    clock.advance(1799s);
    auto cached = ensure(1, 2, 3);
    EXPECT_EQ(cached.get(), (Client::Route{"127.0.0.2", "127.0.0.1", 20100, 30005, 40005, false}));
    EXPECT_EQ(gatewayRequests().size(), 3u);

    clock.advance(1s);
    router.clearRecordings();
    auto renewed = ensure(1, 2, 3);
    EXPECT_EQ(renewed.get(), (Client::Route{"127.0.0.2", "127.0.0.1", 20100, 30005, 40005, true}));
    const auto requests = gatewayRequests();
    ASSERT_EQ(requests.size(), 3u);  // PCP only, the granted ports suggested, the same nonces
    EXPECT_EQ(requests[0], msg::pcpMapRequest({8443, 20100, GatewayTransport::tcp}, "127.0.0.1",
                                              firstNonces[0].mid(24, 12), 3600, std::nullopt));
    EXPECT_EQ(requests[2].mid(24, 12), firstNonces[2].mid(24, 12));
}

struct RenewalCase {
    const char *name;
    quint32 udpLifetime;
    std::chrono::seconds renewAfter;
};
class GatewayRenewal : public GatewayClient, public testing::WithParamInterface<RenewalCase> {};

TEST_P(GatewayRenewal, IsHalfTheShortestLifetimeButAtLeastThirtySeconds) {
    router.gateway.grantLifetime[40005] = GetParam().udpLifetime;
    (void)ensure().get();
    clock.advance(GetParam().renewAfter - 1ms);
    EXPECT_FALSE(ensure().get().refreshedRoutes);
    clock.advance(1ms);
    EXPECT_TRUE(ensure().get().refreshedRoutes);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, GatewayRenewal,
                         testing::Values(RenewalCase{"AllAnHour", 3600, 1800s}, RenewalCase{"FortySeconds", 40, 30s},
                                         RenewalCase{"TwoMinutes", 120, 60s}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayClient, FallsBackToNatPmpWhenPcpIsRefused) {
    router.gateway.pcpResult = 2;
    const auto route = ensure().get();
    EXPECT_EQ(route, (Client::Route{"127.0.0.2", "127.0.0.1", 20005, 30005, 40005, true}));
    EXPECT_EQ(client.backend(), Client::Backend::natPMP);
    const auto requests = gatewayRequests();
    ASSERT_EQ(requests.size(), 1u + 4u);  // the refused PCP request stops the first protocol
    EXPECT_EQ(requests[1], msg::natPMPPublicAddressRequest());
    EXPECT_EQ(requests[2], msg::natPMPMapRequest({8443, 20005, GatewayTransport::tcp}, 3600));
    EXPECT_EQ(requests[4], msg::natPMPMapRequest({40005, 40005, GatewayTransport::udp}, 3600));
}

TEST_F(GatewayClient, APublicAddressThatDiffersOnRenewalDeletesAllThree) {
    (void)ensure().get();
    clock.advance(1800s);
    router.gateway.publicAddressFor[30005] = QStringLiteral("127.0.0.3");
    auto renewal = ensure();
    EXPECT_EQ(errorText<Error>(renewal), "The automatic mapping service returned an invalid response: the mapped "
                                         "ports did not share one public IPv4 address");
    EXPECT_TRUE(router.entries().empty());
}

TEST_F(GatewayClient, OtherMediaPortsThanAskedAreAFailedMapping) {
    router.gateway.grantPort[30005] = 30006;
    auto task = ensure();
    EXPECT_EQ(errorText<Error>(task),
              "The automatic mapping service rejected the request: the router granted other media ports than those "
              "asked for");
    EXPECT_TRUE(router.entries().empty());  // both protocols' grants released
    EXPECT_FALSE(client.backend().has_value());
}

TEST_F(GatewayClient, AFailedMappingDeletesTheOnesBeforeIt) {
    router.gateway.pcpResultForPort[40005] = 8;
    Started<std::vector<GatewayLease>> task(client.map({},
                                                       {{8443, 20005, GatewayTransport::tcp},
                                                        {30005, 30005, GatewayTransport::tcp},
                                                        {40005, 40005, GatewayTransport::udp}},
                                                       Client::Backend::pcp, "127.0.0.1", "127.0.0.1", 3600));
    EXPECT_EQ(errorText<Error>(task), "The automatic mapping service rejected the request: PCP result 8");
    EXPECT_TRUE(router.entries().empty());
    const auto requests = gatewayRequests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].mid(4, 4).toHex(), "00000000");  // deletes, with the granted port suggested
    EXPECT_EQ(requests[3].mid(40, 4).toHex(), "20fb4e25");
}

struct LostAnswerCase {
    const char *name;
    Client::Backend backend;
    QByteArray withdrawal;  // what follows the unanswered request; empty: the PCP delete with its nonce
};
class GatewayLostAnswer : public GatewayClient, public testing::WithParamInterface<LostAnswerCase> {};

// A request to map a UDP port, not to delete one: PCP protocol 17 or NAT-PMP opcode 1, lifetime not 0.
bool mapsUdp(const QByteArray &r) {
    const QByteArray noLifetime(4, '\0');
    if (r.size() == 60) return static_cast<quint8>(r[36]) == 17 && r.mid(4, 4) != noLifetime;
    return r.size() == 12 && r[1] == 1 && r.mid(8, 4) != noLifetime;
}

// The router makes the UDP mapping but its answer comes too late: the client withdraws it, so the
// router holds nothing of a route the client gave up.
TEST_P(GatewayLostAnswer, AnUnansweredMappingIsWithdrawn) {
    router.gateway.answerLost = mapsUdp;
    Started<std::vector<GatewayLease>> task(client.map({},
                                                       {{8443, 20005, GatewayTransport::tcp},
                                                        {30005, 30005, GatewayTransport::tcp},
                                                        {40005, 40005, GatewayTransport::udp}},
                                                       GetParam().backend, "127.0.0.1", "127.0.0.1", 3600));
    untilDone(task);
    EXPECT_EQ(errorText<Error>(task), "The active network does not support PCP or NAT-PMP.");
    EXPECT_TRUE(router.entries().empty());
    QByteArray withdrawal = GetParam().withdrawal;
    if (withdrawal.isEmpty()) {
        const auto nonce = client.pcpNonce(40005, GatewayTransport::udp);
        ASSERT_TRUE(nonce.has_value());
        withdrawal = msg::pcpMapRequest({40005, 40005, GatewayTransport::udp}, "127.0.0.1", *nonce, 0, std::nullopt);
    }
    const auto requests = gatewayRequests();
    const auto unanswered = std::find_if(requests.begin(), requests.end(), mapsUdp);
    ASSERT_LE(unanswered + 4, requests.end());
    EXPECT_EQ(std::count(unanswered, unanswered + 3, *unanswered), 3) << "three attempts";
    EXPECT_EQ(*(unanswered + 3), withdrawal);
}

INSTANTIATE_TEST_SUITE_P(Protocols, GatewayLostAnswer,
                         testing::Values(LostAnswerCase{"Pcp", Client::Backend::pcp, {}},
                                         LostAnswerCase{"NatPmp", Client::Backend::natPMP,
                                                        msg::natPMPMapRequest({40005, 0, GatewayTransport::udp}, 0)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayClient, CertificatePortNeedsARouteAndPort80) {
    auto early = Started<void>(client.mapCertificatePort({}));
    EXPECT_EQ(errorText<Error>(early), "The active network does not support PCP or NAT-PMP.");
    EXPECT_TRUE(gatewayRequests().empty());

    (void)ensure().get();
    router.gateway.grantPort[8081] = 8080;
    auto refused = Started<void>(client.mapCertificatePort({}));
    EXPECT_EQ(errorText<Error>(refused), "The network assigned certificate port 8080 instead of port 80.");
    EXPECT_EQ(router.entries().size(), 3u);

    router.gateway.grantPort.clear();
    Started<void>(client.mapCertificatePort({})).get();
    ASSERT_TRUE(client.certificateLease().has_value());
    EXPECT_EQ(client.certificateLease()->lifetime, 180u);
    EXPECT_EQ(router.entries().size(), 4u);
    Started<void>(client.releaseCertificatePort({})).get();
    EXPECT_FALSE(client.certificateLease().has_value());
    EXPECT_EQ(router.entries().size(), 3u);

    const auto sent = gatewayRequests().size();
    Started<void>(client.releaseCertificatePort({})).get();
    EXPECT_EQ(gatewayRequests().size(), sent);
}

TEST_F(GatewayClient, NoncesOutliveAResetWhileTheirLeasesMayLive) {
    (void)ensure().get();
    const auto nonce = client.pcpNonce(8443, GatewayTransport::tcp);
    client.reset();
    EXPECT_EQ(client.pcpNonce(8443, GatewayTransport::tcp), nonce);
    // The router still holds the mappings and refuses another nonce for them; the kept one works.
    EXPECT_TRUE(ensure().get().refreshedRoutes);
    EXPECT_EQ(client.backend(), Client::Backend::pcp);

    clock.advance(3601s);
    client.reset();
    EXPECT_FALSE(client.pcpNonce(8443, GatewayTransport::tcp).has_value());
}

TEST_F(GatewayClient, TheFakeRefusesAnotherNonceForALiveMapping) {
    (void)ensure().get();
    Started<std::vector<GatewayLease>> other(client.map({}, {{8443, 20005, GatewayTransport::tcp}},
                                                        Client::Backend::pcp, "127.0.0.1", "127.0.0.1", 3600));
    EXPECT_NO_THROW(other.get());  // the kept nonce
    const QByteArray stranger = msg::pcpMapRequest({8443, 20005, GatewayTransport::tcp}, "127.0.0.1",
                                                   QByteArray(12, 'z'), 3600, std::nullopt);
    Started<QByteArray> exchange(client.exchange({}, stranger, "127.0.0.1"));
    EXPECT_EQ(static_cast<quint8>(exchange.get()[3]), 2);  // NOT_AUTHORIZED
}

TEST_F(GatewayClient, AnExchangeTriesThreeTimes) {
    router.gateway.answerOnAttempt = 3;
    Started<QByteArray> task(client.exchange({}, msg::natPMPPublicAddressRequest(), "127.0.0.1"));
    waitForGatewayDatagrams(1);
    clock.advance(249ms);
    EXPECT_EQ(gatewayDatagrams(), 1u);
    clock.advance(1ms);
    waitForGatewayDatagrams(2);
    clock.advance(500ms);
    EXPECT_EQ(msg::natPMPPublicAddress(task.get()), "127.0.0.2");
    EXPECT_EQ(clock.elapsed(), 750ms);
    for (const auto &d : gatewayRequests()) EXPECT_EQ(d, msg::natPMPPublicAddressRequest());
}

TEST_F(GatewayClient, SilenceIsUnsupportedAfterThreeAttempts) {
    router.gateway.silent = true;
    Started<QByteArray> task(client.exchange({}, msg::natPMPPublicAddressRequest(), "127.0.0.1"));
    waitForGatewayDatagrams(1);
    clock.advance(250ms);
    waitForGatewayDatagrams(2);
    clock.advance(500ms);
    waitForGatewayDatagrams(3);
    clock.advance(999ms);
    EXPECT_FALSE(task.done());
    clock.advance(1ms);
    EXPECT_EQ(errorText<Error>(task), "The active network does not support PCP or NAT-PMP.");
}

TEST_F(GatewayClient, ALongReplyIsCutAt1100Bytes) {
    router.gateway.rewrite = [](const QByteArray &) { return std::optional(QByteArray(1500, '\x02')); };
    Started<QByteArray> task(client.exchange({}, "x", "127.0.0.1"));
    EXPECT_EQ(task.get(), QByteArray(1100, '\x02'));
}

TEST_F(GatewayClient, BothProtocolsSilentFailAfterBothTried) {
    router.gateway.silent = true;
    auto task = ensure();
    untilDone(task);
    EXPECT_EQ(errorText<Error>(task), "The active network does not support PCP or NAT-PMP.");
    const auto requests = gatewayRequests();
    ASSERT_EQ(requests.size(), 7u);  // the unanswered PCP request is withdrawn once
    EXPECT_EQ(static_cast<quint8>(requests[0][0]), 2);
    EXPECT_EQ(requests[3].mid(4, 4).toHex(), "00000000");
    EXPECT_EQ(requests[3].mid(24, 12), requests[0].mid(24, 12));
    EXPECT_EQ(requests[4], msg::natPMPPublicAddressRequest());
}

TEST(GatewayClientNetwork, NoRouterIsGatewayUnavailable) {
    async::ManualClock clock;
    net::FixedGatewayAddress routes;
    const RouterAccess access(RouterSettings{}, routes);
    Client client(access, clock);
    Started<Client::Route> task(client.ensureRoute({}, 20000, 30000, 40000));
    EXPECT_EQ(errorText<Error>(task), "The active network gateway is unavailable.");
}

TEST(GatewayClientNetwork, ANetworkChangeForgetsTheRoute) {
    async::ManualClock clock;
    FakeRouter first(clock, {});
    FakeRouter::Options other;
    other.gatewayAddress = QHostAddress("127.0.0.5");
    other.gatewayPort = first.gatewayPort();
    FakeRouter second(clock, other);
    ASSERT_TRUE(second.isListening());
    RouterSettings settings;
    settings.gatewayPort = first.gatewayPort();
    net::FixedGatewayAddress routes(QHostAddress("127.0.0.1"));
    const RouterAccess access(settings, routes);
    Client client(access, clock);
    (void)Started<Client::Route>(client.ensureRoute({}, 20005, 30005, 40005)).get();

    routes.set(QHostAddress("127.0.0.5"));
    second.gateway.pcpResult = 2;
    const auto route = Started<Client::Route>(client.ensureRoute({}, 20007, 30007, 40007)).get();
    EXPECT_EQ(route.httpsPort, 20007);  // the call's ports, both protocols tried
    EXPECT_EQ(client.network(), (Client::Network{"127.0.0.5", "127.0.0.1"}));
    EXPECT_EQ(client.backend(), Client::Backend::natPMP);
}

TEST(GatewayClientNetwork, TheMachinesDefaultGatewayIsRefusedWithoutTheSetting) {
    async::ManualClock clock;
    net::FixedGatewayAddress routes(QHostAddress("192.0.2.1"));
    const RouterAccess access(RouterSettings{}, routes);
    Client client(access, clock);
    Started<Client::Route> task(client.ensureRoute({}, 20000, 30000, 40000));
    EXPECT_THROW(std::rethrow_exception(task.error()), RouterAccessError);
    Started<QByteArray> direct(client.exchange({}, "x", "192.0.2.1"));
    EXPECT_THROW(std::rethrow_exception(direct.error()), RouterAccessError);
}

}  // namespace
}  // namespace tolvan::hostservices::router
